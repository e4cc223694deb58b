// Starts the page once the core, the widgets and every screen are in: listens for the program's
// events, reads the program's record, status and update state, and picks the language.
(() => {
  'use strict';
  window.quenloAppRan = true;
  const Q = window.Quenlo;
  const {I18n, t, $, bridge, quiet, showError} = Q;

  async function start() {
    if (!bridge) { $('status-text').textContent = t('noBridge'); return; }
    const version = await quiet('plugin:app|version', {}, '');
    $('version').textContent = version;
    document.body.dataset.version = version;
    // The first answers are asked for once the listeners are in, so an event that has come in by the
    // time they arrive is newer than they are.
    const arrived = new Set();
    await Promise.all(Object.entries(Q.events).map(([name, handler]) => bridge.event.listen(name, (e) => {
      arrived.add(name);
      try { handler(e.payload); } catch (err) { console.error(err); }
    })));
    // The first reads go out together; the language is chosen once the record is in.
    const [info, status, update] = await Promise.all([Q.loadInfo(), quiet('get_status', {}, null),
      quiet('update_status', {}, null)]);
    await Q.setLanguage(info && info.ui_lang ? info.ui_lang : Q.browserLanguage());
    if (status && !arrived.has('status')) Q.events['status'](status);
    if (update && !arrived.has('update-status')) Q.events['update-status'](update);
  }

  I18n.apply(document);
  Q.show('read');
  Q.screens.read.showSpeed();
  start().catch(showError).finally(() => {
    document.body.dataset.ready = 'true';
    Q.eachScreen('started');
  });
})();
