// The front end's translation layer (placeholder): English texts, the others from lang/*.js.
(() => {
  'use strict';
  const texts = {};
  const languages = ['fr', 'it', 'ja', 'pt', 'ru'];
  let current = 'en';
  const I18n = {
    languages,
    register(lang, table) { texts[lang] = table; },
    get language() { return current; },
    t(key, fallback) {
      const table = texts[current];
      return (table && table[key]) || fallback || key;
    },
    apply(root) {
      for (const el of root.querySelectorAll('[data-i18n]')) {
        el.textContent = I18n.t(el.dataset.i18n, el.textContent);
      }
    },
    load(lang) {
      if (!languages.includes(lang)) return Promise.resolve(false);
      return new Promise((resolve) => {
        const script = document.createElement('script');
        script.src = `lang/${lang}.js`;
        script.onload = () => { current = lang; resolve(true); };
        script.onerror = () => resolve(false);
        document.head.appendChild(script);
      });
    },
  };
  window.QuenloI18n = I18n;
})();
