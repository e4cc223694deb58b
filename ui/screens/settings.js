// The Settings screen: the global shortcuts, the on/off switches, start at login, the reading and
// interface languages, the pronunciations, updates and the download of language packs.
(() => {
  'use strict';
  const Q = window.Quenlo;
  const {I18n, t, $, state, el, button, errorText, errorLines, say, toast, call, on, bridge, LANG_NAMES} = Q;

  const SHORTCUTS = ['read', 'stop', 'clip', 'screen'];
  const READING_LANGS = ['en', 'es', 'de', 'fr', 'it', 'ja', 'pt', 'ru'];

  // The key of a key press in the program's accelerator format ("Ctrl+Alt+Shift+Super+Key"):
  // letters and digits by their place on the keyboard, so Shift+1 is "Shift+1", not "!".
  const NAMED_KEYS = {
    ' ': 'Space', Enter: 'Enter', Tab: 'Tab', Escape: 'Escape', Backspace: 'Backspace',
    Delete: 'Delete', Insert: 'Insert', Home: 'Home', End: 'End', PageUp: 'PageUp',
    PageDown: 'PageDown', ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right',
    PrintScreen: 'PrintScreen', Pause: 'Pause', '+': 'Plus',
  };
  const CODE_KEYS = {
    Space: 'Space', Minus: '-', Equal: '=', Comma: ',', Period: '.', Slash: '/', Semicolon: ';',
    Quote: "'", BracketLeft: '[', BracketRight: ']', Backslash: '\\', Backquote: '`', NumpadAdd: 'Plus',
  };
  const MODIFIER_KEYS = ['Control', 'Alt', 'AltGraph', 'Shift', 'Meta', 'OS', 'Super', 'Hyper'];
  function keyName(ev) {
    const code = ev.code || '';
    let m;
    if ((m = /^Key([A-Z])$/.exec(code))) return m[1];
    if ((m = /^(?:Digit|Numpad)([0-9])$/.exec(code))) return m[1];
    if (/^F([1-9]|1[0-9]|2[0-4])$/.test(ev.key)) return ev.key;
    if (code in CODE_KEYS) return CODE_KEYS[code];
    if (ev.key in NAMED_KEYS) return NAMED_KEYS[ev.key];
    if (/^[a-z0-9]$/i.test(ev.key)) return ev.key.toUpperCase();
    if (ev.key.length === 1 && "-=,./;'[]\\`".includes(ev.key)) return ev.key;
    return null;
  }
  function accelerator(ev) {
    if (MODIFIER_KEYS.includes(ev.key)) return null;
    const key = keyName(ev);
    if (!key) return null;
    const mods = [[ev.ctrlKey, 'Ctrl'], [ev.altKey, 'Alt'], [ev.shiftKey, 'Shift'], [ev.metaKey, 'Super']];
    return [...mods.filter(([down]) => down).map(([, name]) => name), key].join('+');
  }
  // While a shortcut field has the focus inside the focused window, the program lets go of its
  // global shortcuts, so a combination that is one of them reaches the field and is named there.
  let shortcutsPaused = false;
  function pauseShortcuts(paused) {
    if (paused === shortcutsPaused) return;
    shortcutsPaused = paused;
    Q.quiet('set_shortcuts_paused', {paused});
  }
  // The window's own focus, as its events tell it: another program in front takes the keys back.
  let windowFocused = true;
  const inShortcutField = () => windowFocused && !document.hidden &&
    !!document.activeElement && document.activeElement.classList.contains('shortcut-field');
  const followFocus = () => pauseShortcuts(inShortcutField());
  window.addEventListener('focus', () => { windowFocused = true; followFocus(); });
  window.addEventListener('blur', () => { windowFocused = false; followFocus(); });
  document.addEventListener('visibilitychange', followFocus);

  // A field that takes the keys pressed, not typed text: a combination replaces its value,
  // Backspace or Delete alone empties it, Esc alone brings back `saved()`, Enter alone runs
  // `submit`, and Tab moves on as usual.
  function captureField(input, saved, submit, changed) {
    const bare = (ev) => !ev.ctrlKey && !ev.altKey && !ev.shiftKey && !ev.metaKey;
    input.addEventListener('focus', followFocus);
    // The focus moves on after blur: the next field may be a shortcut field too.
    input.addEventListener('blur', () => setTimeout(followFocus));
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Tab' && !ev.ctrlKey && !ev.altKey && !ev.metaKey) return;
      ev.preventDefault();
      ev.stopPropagation();
      if (bare(ev) && (ev.key === 'Backspace' || ev.key === 'Delete')) input.value = '';
      else if (bare(ev) && ev.key === 'Escape') input.value = saved();
      else if (bare(ev) && ev.key === 'Enter') { submit(); return; }
      else {
        const combo = accelerator(ev);
        if (!combo) return;
        input.value = combo;
      }
      changed();
    });
    // Text arriving by other ways (an input method, a paste, a drop) is refused as well.
    for (const type of ['beforeinput', 'paste', 'drop']) input.addEventListener(type, (ev) => ev.preventDefault());
  }

  function renderShortcuts() {
    const info = state.info;
    const list = $('shortcuts');
    list.replaceChildren();
    if (!info) return;
    const s = info.settings;
    for (const action of SHORTCUTS) {
      const input = el('input', {type: 'text', value: s[`shortcut_${action}`], class: 'mono shortcut-field',
        id: `sc-${action}`, autocomplete: 'off', spellcheck: 'false', placeholder: t('pressKeys'),
        'aria-describedby': 'shortcuts-hint', data: {i18nPh: 'pressKeys'}});
      const label = el('label', {for: `sc-${action}`, text: t(`sc_${action}`), data: {i18n: `sc_${action}`}});
      const enabled = el('input', {type: 'checkbox', 'aria-label': t('shortcutOn', {name: t(`sc_${action}`)})});
      enabled.checked = !(s.shortcuts_off || []).includes(action);
      const message = el('p', {class: 'field-error', role: 'alert', text: (info.shortcut_errors || {})[action] || ''});
      const save = button('save', async () => {
        try {
          await bridge.invoke('set_shortcut', {action, accel: input.value});
          message.textContent = '';
          s[`shortcut_${action}`] = input.value;
          toast(t('saved'));
        } catch (e) {
          Q.drawLines(message, errorLines(e));
        }
      });
      on(enabled, 'change', async () => {
        try {
          await call('set_shortcut_enabled', {action, enabled: enabled.checked});
        } catch (e) {
          enabled.checked = !enabled.checked;
          throw e;
        }
      });
      const clear = button('clearShortcut', () => { input.value = ''; showSave(); input.focus(); });
      // Keys the program would refuse are named at once, and Save waits for others.
      const problem = () => {
        const keys = input.value;
        if (!keys || keys === s[`shortcut_${action}`]) return '';
        if (!keys.split('+').slice(0, -1).some((m) => m === 'Ctrl' || m === 'Alt' || m === 'Super'))
          return t('shortcutNeedsModifier');
        const off = s.shortcuts_off || [];
        const other = SHORTCUTS.find((a) => a !== action && !off.includes(a) && s[`shortcut_${a}`] === keys);
        return other ? t('shortcutTaken', {keys, action: t(`sc_${other}`)}) : '';
      };
      const showSave = () => {
        const wrong = problem();
        message.textContent = wrong;
        input.setAttribute('aria-invalid', String(!!wrong));
        save.disabled = !input.value || !!wrong;
      };
      captureField(input, () => s[`shortcut_${action}`], () => { if (!save.disabled) save.click(); }, showSave);
      save.disabled = !input.value;
      // Save stays the first button of the row.
      list.append(el('li', {data: {action}}, label, input, enabled, save, clear, message));
    }
  }
  on($('shortcuts-reset'), 'click', async () => { await call('reset_shortcuts'); await Q.loadInfo(); });

  const toggles = {
    'clip-auto-paste': ['set_clip_auto_paste', 'clip_auto_paste'],
    'auto-update': ['set_auto_update', 'auto_update'],
    'conversations': ['set_conversations', 'conversations'],
  };
  for (const [id, [cmd, key]] of Object.entries(toggles)) {
    on($(id), 'change', async () => {
      const box = $(id);
      try {
        await call(cmd, {enabled: box.checked});
        if (state.info) state.info.settings[key] = box.checked;
      } catch (e) {
        box.checked = !box.checked;
        throw e;
      }
    });
  }
  on($('autostart'), 'change', async () => {
    const box = $('autostart');
    try { await call('set_autostart', {enabled: box.checked}); } catch (e) { box.checked = !box.checked; throw e; }
  });

  function renderReadingLangs() {
    const box = $('reading-langs');
    box.replaceChildren();
    const s = state.info && state.info.settings;
    const chosen = s ? s.reading_languages || [] : [];
    for (const code of READING_LANGS) {
      const c = el('input', {type: 'checkbox', value: code});
      c.checked = chosen.includes(code);
      on(c, 'change', async () => {
        const langs = Array.from(box.querySelectorAll('input:checked')).map((i) => i.value);
        try {
          await call('set_reading_languages', {langs});
          if (s) s.reading_languages = langs;
        } catch (e) { c.checked = !c.checked; throw e; }
      });
      box.append(el('label', {lang: code}, c, document.createTextNode(' ' + LANG_NAMES[code])));
    }
  }
  on($('ui-lang'), 'change', async () => {
    const wanted = $('ui-lang').value;
    await Q.setLanguage(wanted === 'auto' ? Q.browserLanguage() : wanted);
    const now = await call('set_ui_language', {lang: wanted});
    if (typeof now === 'string' && now !== I18n.language) await Q.setLanguage(now);
    if (state.info) { state.info.settings.ui_language = wanted; state.info.ui_lang = now; }
    await Q.refreshStatus();
  });

  function renderPronunciations() {
    const list = $('pronunciations');
    list.replaceChildren();
    state.pronunciations.forEach((p, i) => {
      const word = el('input', {type: 'text', value: p.word, 'aria-label': t('word')});
      const say = el('input', {type: 'text', value: p.say, 'aria-label': t('sayAs')});
      word.addEventListener('input', () => { p.word = word.value; });
      say.addEventListener('input', () => { p.say = say.value; });
      list.append(el('li', {}, word, el('span', {text: '→', 'aria-hidden': 'true'}), say,
        button('remove', () => { state.pronunciations.splice(i, 1); renderPronunciations(); })));
    });
  }
  $('pron-add').addEventListener('click', () => {
    state.pronunciations.push({word: '', say: ''});
    renderPronunciations();
    $('pronunciations').lastChild.querySelector('input').focus();
  });
  // The speed (on the Read screen) and the pronunciations are saved together.
  async function savePrefs() {
    const speed = Number($('speed').value);
    const pronunciations = state.pronunciations.filter((p) => p.word.trim());
    await call('save_settings', {speed, pronunciations});
    if (state.info) Object.assign(state.info.settings, {speed, pronunciations});
  }
  on($('prefs-save'), 'click', async () => { await savePrefs(); toast(t('saved')); });

  // Updates.
  // The updater's record: state, current, version, notes, done, total, checked_at, error.
  function showUpdate(u) {
    if (!u || typeof u !== 'object') return;
    state.update = u;
    const line = $('update-line');
    const offered = u.state === 'available' && u.version;
    const pct = u.total ? Math.floor((u.done * 100) / u.total) : 0;
    const texts = {
      checking: () => t('updateChecking'),
      available: () => t('updateAvailable', {version: u.version || ''}),
      downloading: () => t('updateDownloading', {pct}),
      installing: () => t('updateInstalling'),
      error: () => errorText(u.error || ''),
    };
    let text = (texts[u.state] || (() => t('updateNone', {version: u.current || ''})))();
    if (u.error && u.state !== 'error') text += ' ' + u.error;
    Q.drawLines(line, text);
    $('install-update').hidden = !offered;
    if (offered && u.notes) line.title = u.notes;
    if (offered && state.promptShown !== u.version) {
      state.promptShown = u.version;
      say($('prompt-title'), 'updateAvailable', {version: u.version});
      $('update-prompt').hidden = false;
    }
    if (u.state !== 'available') $('update-prompt').hidden = true;
  }
  on($('check-update'), 'click', async () => showUpdate(await call('check_update')));
  const install = async () => { $('update-prompt').hidden = true; await call('install_update'); };
  on($('install-update'), 'click', install);
  on($('prompt-install'), 'click', install);
  $('prompt-later').addEventListener('click', () => { $('update-prompt').hidden = true; });

  function onLanguagePack(p) {
    const line = $('pack-progress');
    line.hidden = p.state === 'ready';
    const name = LANG_NAMES[p.lang] || p.lang;
    if (p.state === 'failed') say(line, 'packError', {name});
    else say(line, 'packProgress', {name, pct: p.total ? Math.floor((p.done * 100) / p.total) : 0});
  }

  Object.assign(Q.events, {'language-pack': onLanguagePack, 'update-status': showUpdate});
  Q.screens.settings = {
    fill(info) {
      const s = info.settings;
      state.pronunciations = (s.pronunciations || []).map((p) => ({word: p.word, say: p.say}));
      $('clip-auto-paste').checked = s.clip_auto_paste;
      $('autostart').checked = info.autostart;
      $('auto-update').checked = s.auto_update;
      $('conversations').checked = s.conversations;
      $('ui-lang').value = s.ui_language || 'auto';
      renderShortcuts();
      renderReadingLangs();
      renderPronunciations();
    },
    relabel() { renderShortcuts(); renderReadingLangs(); renderPronunciations(); showUpdate(state.update); },
    savePrefs,
  };
})();
