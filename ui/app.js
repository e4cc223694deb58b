// The front end's program (placeholder): shows the running version and the bridge's state.
(() => {
  'use strict';
  window.quenloAppRan = true;
  const bridge = window.__QUENLO__;
  const status = document.getElementById('status');
  const version = document.getElementById('version');
  if (window.QuenloI18n) window.QuenloI18n.apply(document);
  if (!bridge) {
    status.textContent = 'no bridge';
    return;
  }
  bridge.invoke('plugin:app|version').then((v) => {
    version.textContent = v;
    document.body.dataset.version = v;
  }, (e) => {
    status.textContent = String(e);
  });
})();
