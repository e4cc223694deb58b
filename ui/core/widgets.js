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
  Q.events['speaking'] = (on) => { $('speaking').hidden = !on; document.body.dataset.speaking = String(!!on); };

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

  // ---- audio players -------------------------------------------------------------------------
  // The media type of audio bytes from their first bytes: history files are M4A, previews MP3,
  // recordings WAV; a wrong label keeps the player from decoding them.
  function audioType(buf) {
    const b = new Uint8Array(buf, 0, Math.min(12, buf.byteLength));
    const tag = (at, s) => s.split('').every((c, i) => b[at + i] === c.charCodeAt(0));
    if (tag(4, 'ftyp')) return 'audio/mp4';
    if (tag(0, 'RIFF')) return 'audio/wav';
    if (tag(0, 'ID3') || (b[0] === 0xff && (b[1] & 0xe0) === 0xe0)) return 'audio/mpeg';
    if (tag(0, 'OggS')) return 'audio/ogg';
    return 'audio/wav';
  }
  function playBytes(audio, buf) {
    if (audio.src.startsWith('blob:')) URL.revokeObjectURL(audio.src);
    audio.src = bytesUrl(buf, audioType(buf));
    audio.hidden = false;
    audio.play().catch(() => {});
  }

  Object.assign(Q, {show, showStatus, refreshStatus, fillVoicePickers, playBytes});
})();
