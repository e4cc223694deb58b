// The parts of the page that every screen shares: the tabs that switch screens, the status line and
// the speaking mark in the header, the voice pickers and the audio players.
(() => {
  'use strict';
  const Q = window.Quenlo;
  const {t, $, state, el, call, quiet, on, bytesUrl, SCREENS} = Q;

  // ---- screens -------------------------------------------------------------------------------
  function show(name) {
    if (!SCREENS.includes(name)) name = 'read';
    for (const s of SCREENS) $(`screen-${s}`).hidden = s !== name;
    for (const b of document.querySelectorAll('#tabs button')) {
      if (b.dataset.screen === name) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    document.body.dataset.screen = name;
    const screen = Q.screens[name];
    if (screen && screen.shown) screen.shown().catch(() => {});
  }
  for (const b of document.querySelectorAll('#tabs button')) {
    b.addEventListener('click', () => show(b.dataset.screen));
  }
  $('tabs').addEventListener('keydown', (ev) => {
    if (ev.key !== 'ArrowRight' && ev.key !== 'ArrowLeft') return;
    const tabs = Array.from(document.querySelectorAll('#tabs button'));
    const i = tabs.indexOf(document.activeElement);
    if (i < 0) return;
    const next = tabs[(i + (ev.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
    next.focus();
    show(next.dataset.screen);
  });

  // ---- status line ---------------------------------------------------------------------------
  // The program words its status in English; the page says it in its own language by the state.
  // A failed download's line comes from the program already translated; a failed start leads
  // with the page's sentence, the program's cause below it.
  const STATUS_KEYS = {ready: 'status_ready', loading: 'status_loading', downloading: 'status_downloading'};
  function statusLine(s) {
    if (STATUS_KEYS[s.state]) return t(STATUS_KEYS[s.state]);
    if (s.state === 'error') return s.message ? `${t('status_error')}\n${s.message}` : t('status_error');
    return String(s.message || '');
  }
  function showStatus(s) {
    if (!s || typeof s !== 'object') return;
    state.status = s;
    const box = $('status');
    box.dataset.state = s.state;
    delete $('status-text').dataset.i18n;
    Q.drawLines($('status-text'), statusLine(s));
    const bar = $('status-progress');
    bar.hidden = s.state !== 'downloading';
    if (s.total > 0) { bar.max = s.total; bar.value = s.done; } else bar.removeAttribute('value');
    $('retry-download').hidden = s.state !== 'download-error';
  }
  on($('retry-download'), 'click', () => call('retry_download'));
  async function refreshStatus() {
    const s = await quiet('get_status', {}, null);
    if (s) showStatus(s);
  }
  Q.events['status'] = showStatus;
  // The mark is lit while the voice is heard: a paused reading is still speaking to the program,
  // but nothing is heard.
  function showSpeaking() {
    $('speaking').hidden = !(state.speaking && !state.paused);
    document.body.dataset.speaking = String(!!state.speaking);
  }
  Q.showSpeaking = showSpeaking;
  Q.events['speaking'] = (on) => { state.speaking = !!on; showSpeaking(); };

  // ---- voice pickers -------------------------------------------------------------------------
  function fillVoicePickers() {
    const active = state.info && state.info.settings ? state.info.settings.active_voice : null;
    for (const select of document.querySelectorAll('select.voice-select')) {
      const keep = select.value;
      select.replaceChildren();
      if (select.dataset.none) select.append(el('option', {value: '', text: t('sameAsMain'), data: {i18n: 'sameAsMain'}}));
      if (!state.voices.length && !select.dataset.none) {
        select.append(el('option', {value: '', text: t('noVoice'), data: {i18n: 'noVoice'}}));
      }
      for (const v of state.voices) select.append(el('option', {value: v.id, text: v.name}));
      // With no active voice yet (a fresh start) the picker shows the first voice, which Read uses.
      if (select.id === 'voice') select.value = active && state.voices.some((v) => v.id === active) ? active
        : (state.voices.length ? state.voices[0].id : '');
      else if (keep && state.voices.some((v) => v.id === keep)) select.value = keep;
      else if (select.id === 'ab-voice' && active) select.value = active;
    }
    if (state.info && state.info.settings && $('agent-voice')) $('agent-voice').value = state.info.settings.agent_voice || '';
  }
  // With no active voice yet (a fresh start) the voice the Read screen shows is made the active
  // one, so that every other road (the companion, the agents, the shortcuts) speaks with it too.
  // True when it was.
  async function adoptShownVoice() {
    const settings = state.info && state.info.settings;
    const shown = $('voice').value;
    if (!settings || settings.active_voice || !shown) return false;
    await call('set_active_voice', {id: shown});
    settings.active_voice = shown;
    return true;
  }

  // ---- audio players -------------------------------------------------------------------------
  // The media type of audio bytes from their first bytes: previews are MP3, recordings WAV; a
  // wrong label keeps the player from decoding them.
  function audioType(buf) {
    const b = new Uint8Array(buf, 0, Math.min(12, buf.byteLength));
    const tag = (at, s) => s.split('').every((c, i) => b[at + i] === c.charCodeAt(0));
    if (tag(4, 'ftyp')) return 'audio/mp4';
    if (tag(0, 'RIFF')) return 'audio/wav';
    if (tag(0, 'ID3') || (b[0] === 0xff && (b[1] & 0xe0) === 0xe0)) return 'audio/mpeg';
    if (tag(0, 'OggS')) return 'audio/ogg';
    return 'audio/wav';
  }
  function playUrl(audio, url) {
    if (audio.src.startsWith('blob:')) URL.revokeObjectURL(audio.src);
    audio.src = url;
    audio.hidden = false;
    audio.play().catch(() => {});
  }
  const playBytes = (audio, buf) => playUrl(audio, bytesUrl(buf, audioType(buf)));

  // ---- long lists ----------------------------------------------------------------------------
  // A list that can grow to thousands of rows (the history, the library) keeps in the page only the
  // rows near the window's view; the list's padding stands in for the rows above and below, at the
  // rows' measured mean height, so the scroll bar spans the whole list. A short list is drawn
  // whole. Rows are built by `rowFor(item, index)` when they come into view and kept while the
  // items stay the same objects, so scrolling back and forth builds nothing twice. With `keyOf`,
  // a row is also kept for a new item with the same key and the same contents: a reload leaves
  // the rows under the reader's pointer as they were, so a click is never lost to a row built
  // anew. `renew()` builds every row again (texts of another language).
  const WHOLE = 200;   // lists up to this length are drawn whole
  const AROUND = 30;   // rows drawn beyond each edge of the view
  function longList(list, rowFor, keyOf = null) {
    let items = [], from = 0, to = 0, rowHeight = 0, queued = false;
    let rows = new WeakMap();
    const byKey = new Map();  // key → {text, li}, with `keyOf`
    const visible = () => list.getClientRects().length > 0;
    function range() {
      if (items.length <= WHOLE) return [0, items.length];
      const top = list.getBoundingClientRect().top, h = rowHeight || 64;
      const first = Math.max(0, Math.min(items.length, Math.floor(-top / h) - AROUND));
      const last = Math.max(first, Math.min(items.length, Math.ceil((window.innerHeight - top) / h) + AROUND));
      return [first, last];
    }
    function row(i) {
      const item = items[i];
      let li = rows.get(item);
      if (!li) {
        if (keyOf) {
          const key = keyOf(item), text = JSON.stringify(item), old = byKey.get(key);
          li = old && old.text === text ? old.li : rowFor(item, i);
          byKey.set(key, {text, li});
        } else {
          li = rowFor(item, i);
        }
        rows.set(item, li);
      }
      if (items.length > WHOLE) { li.setAttribute('aria-posinset', String(i + 1)); li.setAttribute('aria-setsize', String(items.length)); }
      return li;
    }
    function draw(force, measured) {
      queued = false;
      const [a, b] = range();
      if (!force && a === from && b === to) return;
      from = a; to = b;
      const drawn = [];
      for (let i = a; i < b; i++) drawn.push(row(i));
      list.replaceChildren(...drawn);
      if (items.length <= WHOLE) { list.style.paddingTop = list.style.paddingBottom = ''; return; }
      // The mean height of the drawn rows; a change of more than a quarter (the window's width
      // changed, or the first rows drawn) draws again with it.
      const block = drawn.reduce((sum, li) => sum + li.offsetHeight, 0);
      if (!measured && visible() && block > 0) {
        const mean = block / drawn.length;
        if (!rowHeight || Math.abs(mean - rowHeight) > rowHeight / 4) { rowHeight = mean; draw(true, true); return; }
      }
      const h = rowHeight || 64, total = items.length * h;
      // The whole list keeps the height of its rows at the mean; the last rows end it exactly.
      const above = b === items.length ? Math.max(0, total - block) : a * h;
      list.style.paddingTop = `${above}px`;
      list.style.paddingBottom = `${Math.max(0, total - above - block)}px`;
    }
    const later = () => {
      if (queued || items.length <= WHOLE || !visible()) return;
      queued = true;
      requestAnimationFrame(() => draw(false));
    };
    window.addEventListener('scroll', later, {passive: true});
    window.addEventListener('resize', later);
    return {
      // New items: drawn at once where the view is now, so a reload keeps the reader's place.
      set(next) {
        items = next;
        if (byKey.size) {
          const keys = new Set(next.map(keyOf));
          for (const key of byKey.keys()) if (!keys.has(key)) byKey.delete(key);
        }
        draw(true);
      },
      renew() { rows = new WeakMap(); byKey.clear(); },
    };
  }

  Object.assign(Q, {show, showStatus, refreshStatus, fillVoicePickers, adoptShownVoice, playBytes, playUrl, longList});
})();
