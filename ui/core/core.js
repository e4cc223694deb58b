// The page's shared core: the namespace object `Quenlo` that every later script of the page uses,
// the shared state, the command bridge, the event table and the small helpers. Every command goes
// through `call`, which shows a refused command's failure record as an error and leaves the page
// usable.
// Texts from the program (errors, notices, names, document text) are inserted as text, never as HTML.
//
// The scripts run in their order in index.html: this core, the widgets, one script a screen, and
// app.js, which starts the page. A screen puts its entry points into `Quenlo.screens[name]`:
//   shown()     when its tab is chosen (reloads its list),
//   fill(info)  when the program's whole record has been read,
//   relabel()   when the language changed (texts the page builds itself),
//   started()   once the page has started (work done ahead of the screen's first showing),
// and its event handlers into `Quenlo.events`. Anything else another screen calls is named there too.
(() => {
  'use strict';
  const I18n = window.QuenloI18n;
  const t = (key, vars) => I18n.t(key, vars);
  const $ = (id) => document.getElementById(id);
  const bridge = window.__QUENLO__;

  const LANG_NAMES = {en: 'English', es: 'Español', de: 'Deutsch', fr: 'Français', it: 'Italiano',
    ja: '日本語', pt: 'Português', ru: 'Русский'};
  // The screens in the order of their tabs; hooks run in this order.
  const SCREENS = ['read', 'library', 'voices', 'audiobooks', 'history', 'agents', 'settings'];

  const state = {
    info: null, voices: [], docs: [], jobs: new Map(), history: [],
    reading: null,      // {id, text, spans}
    doc: null,          // the library document in the reader
    paused: false, speaking: false, generating: false, lastJobs: [], pronunciations: [],
    update: null, promptShown: false,
    status: null,       // the program's last status record
  };

  // ---- small helpers -------------------------------------------------------------------------
  const el = (tag, props = {}, ...children) => {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === 'text') e.textContent = v;
      else if (k === 'class') e.className = v;
      else if (k === 'data') Object.assign(e.dataset, v);
      else if (k in e && typeof v !== 'string') e[k] = v;
      else e.setAttribute(k, v);
    }
    for (const c of children) if (c != null) e.append(c);
    return e;
  };
  const button = (key, handler, extra = {}) => {
    const b = el('button', {type: 'button', text: t(key), data: {i18n: key}, ...extra});
    on(b, 'click', handler);
    return b;
  };
  // A failed command's record, as the program sends it: {message, causes, kind}. The message and
  // the causes are lines the program has already put in the interface language.
  const isFailure = (e) => !!e && typeof e === 'object' && typeof e.message === 'string' &&
    Array.isArray(e.causes);
  // The lines an error shows: a record's message and causes as they are; a text (the page's own,
  // or one the program sent in an event) as it is; anything else the page's own code threw leads
  // with the page's sentence.
  function errorLines(e) {
    if (isFailure(e)) return [e.message, ...e.causes.map(String)].filter((line) => line !== '');
    if (typeof e === 'string') return e ? [e] : [t('errorLead')];
    const text = e && e.message ? String(e.message) : String(e == null ? '' : e);
    return text ? [t('errorLead'), text] : [t('errorLead')];
  }
  const errorText = (e) => errorLines(e).join('\n');

  // Puts a text of the page with holes into `e` and marks it, so that a change of language draws
  // it again with the same values.
  function say(e, key, vars) {
    e.textContent = t(key, vars);
    e.dataset.i18nText = JSON.stringify([key, vars || {}]);
    return e;
  }
  // Ends a line that `say` drew: the element keeps no key that a language change would redraw.
  function unsay(e, text = '') {
    delete e.dataset.i18nText;
    e.textContent = text;
  }

  // Puts `text` (lines, or a text whose lines end in "\n") into `e`, each line in a block of its own.
  function drawLines(e, text) {
    const lines = Array.isArray(text) ? text : String(text).split('\n');
    if (lines.length === 1) e.textContent = lines[0];
    else e.replaceChildren(...lines.map((line) => el('span', {class: 'line', text: line})));
    return e;
  }

  let toastCount = 0;
  // `text` is the text itself, a text of the page as [key, vars] or an error's lines as {lines};
  // a text of the page (either way) is drawn again when the language changes.
  function toast(text, kind = 'info') {
    const line = el('span', {class: 'toast-text'});
    if (Array.isArray(text)) say(line, text[0], text[1]);
    else if (text && Array.isArray(text.lines)) drawLines(line, text.lines);
    else {
      drawLines(line, text);
      const key = I18n.keyOf(String(text));
      if (key) line.dataset.i18n = key;
    }
    const box = el('div', {class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status'}, line);
    box.dataset.n = String(++toastCount);
    const close = el('button', {type: 'button', class: 'small', text: '×', 'aria-label': t('dismiss'), data: {i18nLabel: 'dismiss'}});
    close.addEventListener('click', () => box.remove());
    box.append(close);
    $('toasts').append(box);
    while ($('toasts').children.length > 5) $('toasts').firstChild.remove();
    setTimeout(() => box.remove(), kind === 'error' ? 12000 : 6000);
  }
  const showError = (e) => toast({lines: errorLines(e)}, 'error');

  // Calls a command; a refusal is shown and thrown again so the caller stops where it is.
  async function call(cmd, args) {
    if (!bridge) throw t('noBridge');
    try {
      return await bridge.invoke(cmd, args || {});
    } catch (e) {
      showError(e);
      throw e;
    }
  }
  // Calls a command whose failure only means "nothing to show yet" (start-up reads).
  async function quiet(cmd, args, fallback) {
    if (!bridge) return fallback;
    try { return await bridge.invoke(cmd, args || {}); } catch (e) { return fallback; }
  }
  // Reloads of one list can overlap, and their answers can come back in any order: only the answer
  // to the newest ask is used (null for the others).
  const asks = {};
  async function newest(cmd, args) {
    const n = (asks[cmd] = (asks[cmd] || 0) + 1);
    const answer = await quiet(cmd, args, null);
    return n === asks[cmd] ? {answer} : null;
  }
  // An event handler whose failures are already shown by `call` (or are shown here).
  function on(target, type, handler) {
    target.addEventListener(type, async (ev) => {
      const busy = ev.currentTarget instanceof HTMLButtonElement ? ev.currentTarget : null;
      try {
        if (busy) busy.setAttribute('aria-busy', 'true');
        await handler(ev);
      } catch (e) {
        // What `call` refused it has shown already.
        if (typeof e !== 'string' && !isFailure(e)) showError(e);
        console.warn(e);
      } finally {
        if (busy) busy.removeAttribute('aria-busy');
      }
    });
  }
  const bytesUrl = (buf, type) => URL.createObjectURL(new Blob([buf], {type}));
  // A file's address on the asset server: every path segment encoded on its own, so that "#", "?"
  // and "%" in a folder or file name stay part of the name.
  const assetUrl = (path) => 'http://asset.localhost' +
    String(path).split('/').map((part) => encodeURIComponent(part)).join('/');
  // A length of time as the current language writes it (m:ss, or the seconds under one second).
  const fmtSecs = (s) => I18n.format(I18n.duration(s));
  // One formatter per language: toLocaleString makes a new one on every call, which costs
  // milliseconds a date and made drawing a screenful of history rows slow.
  const dateFormats = new Map();
  const fmtDate = (unix) => {
    if (!unix) return '';
    const lang = I18n.language;
    if (!dateFormats.has(lang)) dateFormats.set(lang, new Intl.DateTimeFormat(lang, {year: 'numeric',
      month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric'}));
    return dateFormats.get(lang).format(new Date(unix * 1000));
  };

  // Runs one hook of every screen that has it, in the order of the tabs.
  function eachScreen(hook, ...args) {
    for (const name of SCREENS) {
      const screen = Quenlo.screens[name];
      if (screen && screen[hook]) screen[hook](...args);
    }
  }

  // ---- the whole record ----------------------------------------------------------------------
  async function loadInfo() {
    let info = await quiet('get_info', {}, null);
    // Without the program's record the controls still show, with the program's defaults.
    const missing = !info;
    if (missing) info = state.info || defaultInfo();
    state.info = info;
    state.voices = info.voices || [];
    if (info.updated_from) toast(['updatedFrom', {from: info.updated_from, version: info.version}]);
    Quenlo.fillVoicePickers();
    if (!missing) await Quenlo.adoptShownVoice().catch(() => {});
    eachScreen('fill', info);
    return missing ? null : info;
  }
  function defaultInfo() {
    const link = {replies: false, alerts: false, tool: false};
    return {voices: [], shortcut_errors: {}, autostart: false, ui_lang: '', version: '',
      updated_from: null, audiobook_folder: '', audiobook_folder_label: '',
      claude: link, codex: link, claude_app: link, claude_app_installed: false, cursor: link,
      cursor_installed: false, hermes: link, hermes_installed: false,
      settings: {active_voice: null, speed: 1, pronunciations: [], shortcut_read: 'Ctrl+Alt+R',
        shortcut_stop: 'Ctrl+Alt+S', shortcut_clip: 'Ctrl+Alt+V', shortcut_screen: 'Ctrl+Alt+O',
        agents_enabled: false, agent_reply: 'short', agent_voice: null, shortcuts_off: [],
        clip_auto_paste: true, agent_alerts: true, ui_language: 'auto', auto_any_language: true,
        reading_languages: [], auto_update: true, audiobook_format: 'single', conversations: true,
        cast: {}, agent_voices: {}, quiet_hours: false, quiet_from: '22:00', quiet_to: '07:00',
        quiet_when_watching: false, history_keep_all: false, history_max_items: 100,
        history_max_mb: 300, history_max_days: 0}};
  }

  // ---- language ------------------------------------------------------------------------------
  function browserLanguage() {
    const code = (navigator.language || 'en').slice(0, 2).toLowerCase();
    return I18n.all.includes(code) ? code : 'en';
  }
  async function setLanguage(code) {
    await I18n.use(code);
    I18n.apply(document);
    document.documentElement.lang = I18n.language;
    // Texts built by the page itself depend on the language: build them again.
    Quenlo.fillVoicePickers();
    if (state.status) Quenlo.showStatus(state.status);
    eachScreen('relabel');
  }

  const Quenlo = {
    I18n, t, $, bridge, state, LANG_NAMES, SCREENS,
    el, button, errorText, isFailure, errorLines, say, unsay, drawLines, toast, showError, call, quiet, newest, on, bytesUrl, assetUrl, fmtSecs,
    fmtDate, loadInfo, browserLanguage, setLanguage, eachScreen,
    screens: {},  // name → {shown, fill, relabel, …}
    // The program's events: name → handler of the payload. The notices are the core's own.
    events: {'notice': (text) => toast(String(text), 'notice')},
  };
  window.Quenlo = Quenlo;
})();
