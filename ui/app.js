// The front end's program: the screens, their controls and the program's events. Every command
// goes through `call`, which shows a refused command's text as an error and leaves the page usable.
// Texts from the program (errors, notices, names, document text) are inserted as text, never as HTML.
(() => {
  'use strict';
  window.quenloAppRan = true;
  const I18n = window.QuenloI18n;
  const t = (key, vars) => I18n.t(key, vars);
  const $ = (id) => document.getElementById(id);
  const bridge = window.__QUENLO__;

  const AGENTS = ['claude', 'codex', 'claude_app', 'cursor', 'hermes'];
  const AGENT_NAMES = {claude: 'Claude Code', codex: 'Codex', claude_app: 'Claude', cursor: 'Cursor', hermes: 'Hermes'};
  const SHORTCUTS = ['read', 'stop', 'clip', 'screen'];
  const READING_LANGS = ['en', 'es', 'de', 'fr', 'it', 'ja', 'pt', 'ru'];
  const LANG_NAMES = {en: 'English', es: 'Español', de: 'Deutsch', fr: 'Français', it: 'Italiano',
    ja: '日本語', pt: 'Português', ru: 'Русский'};

  const state = {
    info: null, voices: [], docs: [], jobs: new Map(), history: [],
    reading: null,      // {id, text, spans}
    doc: null,          // the library document in the reader
    paused: false, generating: false, lastJobs: [], pronunciations: [],
    update: null, promptShown: false,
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
  const errorText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

  let toastCount = 0;
  function toast(text, kind = 'info') {
    const box = el('div', {class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status', text});
    box.dataset.n = String(++toastCount);
    const close = el('button', {type: 'button', class: 'small', text: '×', 'aria-label': t('dismiss'), data: {i18nLabel: 'dismiss'}});
    close.addEventListener('click', () => box.remove());
    box.append(close);
    $('toasts').append(box);
    while ($('toasts').children.length > 5) $('toasts').firstChild.remove();
    setTimeout(() => box.remove(), kind === 'error' ? 12000 : 6000);
  }
  const showError = (e) => toast(errorText(e), 'error');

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
        if (!(typeof e === 'string')) showError(e);
        console.warn(e);
      } finally {
        if (busy) busy.removeAttribute('aria-busy');
      }
    });
  }
  const bytesUrl = (buf, type) => URL.createObjectURL(new Blob([buf], {type}));
  const assetUrl = (path) => 'http://asset.localhost' + encodeURI(path);
  const fmtSecs = (s) => {
    const v = Math.max(0, Math.round(Number(s) || 0));
    const h = Math.floor(v / 3600), m = Math.floor((v % 3600) / 60), sec = v % 60;
    return (h ? `${h}:${String(m).padStart(2, '0')}` : `${m}`) + ':' + String(sec).padStart(2, '0');
  };
  const fmtDate = (unix) => (unix ? new Date(unix * 1000).toLocaleString(I18n.language) : '');

  // ---- screens -------------------------------------------------------------------------------
  const screens = ['read', 'library', 'voices', 'audiobooks', 'history', 'agents', 'settings'];
  const onShow = {};
  function show(name) {
    if (!screens.includes(name)) name = 'read';
    for (const s of screens) $(`screen-${s}`).hidden = s !== name;
    for (const b of document.querySelectorAll('#tabs button')) {
      if (b.dataset.screen === name) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    document.body.dataset.screen = name;
    if (onShow[name]) onShow[name]().catch(() => {});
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
  function showStatus(s) {
    if (!s || typeof s !== 'object') return;
    const box = $('status');
    box.dataset.state = s.state;
    // The program's own line from now on: no longer one of the page's texts.
    delete $('status-text').dataset.i18n;
    $('status-text').textContent = s.message;
    const bar = $('status-progress');
    bar.hidden = s.state !== 'downloading';
    if (s.total > 0) { bar.max = s.total; bar.value = s.done; } else bar.removeAttribute('value');
    $('retry-download').hidden = s.state !== 'download-error';
  }
  on($('retry-download'), 'click', () => call('retry_download'));

  // ---- voices (pickers) ----------------------------------------------------------------------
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
  on($('voice'), 'change', async () => {
    const id = $('voice').value;
    if (!id) return;
    await call('set_active_voice', {id});
    if (state.info) state.info.settings.active_voice = id;
    renderVoices();
  });

  // ---- read ----------------------------------------------------------------------------------
  const speed = $('speed');
  const showSpeed = () => { $('speed-value').textContent = Number(speed.value).toFixed(2) + '×'; };
  speed.addEventListener('input', showSpeed);
  on(speed, 'change', () => savePrefs());

  function renderReader() {
    const r = state.reading;
    const box = $('reader');
    if (!r) { box.hidden = true; box.replaceChildren(); delete box.dataset.piece; return; }
    box.hidden = false;
    const piece = r.piece;
    const span = piece != null ? r.spans[piece] : null;
    if (!span) { box.replaceChildren(document.createTextNode(r.text)); delete box.dataset.piece; return; }
    const mark = el('mark', {text: r.text.slice(span[0], span[1])});
    box.replaceChildren(document.createTextNode(r.text.slice(0, span[0])), mark,
      document.createTextNode(r.text.slice(span[1])));
    box.dataset.piece = String(piece);
    mark.scrollIntoView({block: 'nearest'});
  }
  function setReadingControls(active) {
    $('pause').disabled = !active;
    $('stop').disabled = !active;
    $('text').hidden = active;
    if (!active) { state.paused = false; $('pause').setAttribute('aria-pressed', 'false'); $('pause').textContent = t('pause'); }
  }
  on($('read'), 'click', async () => {
    const text = $('text').value;
    if (!text.trim()) { toast(t('nothingToRead'), 'error'); return; }
    // The voice the picker shows becomes the active one when none is set yet.
    const picked = $('voice').value;
    if (picked && state.info && !state.info.settings.active_voice) {
      await call('set_active_voice', {id: picked});
      state.info.settings.active_voice = picked;
      renderVoices();
    }
    const args = {text};
    if (state.doc && state.doc.text === text && state.doc.from != null) args.from = state.doc.from;
    const result = await call('listen', args);
    state.reading = {id: result.id, text, spans: result.spans || [], piece: result.first};
    setReadingControls(true);
    renderReader();
  });
  on($('pause'), 'click', async () => {
    const paused = !state.paused;
    await call('pause_listening', {paused});
    state.paused = paused;
    $('pause').setAttribute('aria-pressed', String(paused));
    $('pause').textContent = t(paused ? 'resume' : 'pause');
  });
  on($('stop'), 'click', async () => {
    await call('stop_listening');
    endReading();
  });
  function endReading() {
    const r = state.reading;
    if (r && state.doc && state.doc.text === r.text && r.piece != null && r.spans[r.piece]) {
      const position = r.spans[r.piece][0];
      const finished = r.piece >= r.spans.length - 1;
      quiet('library_set_position', {id: state.doc.id, position, finished});
      state.doc.from = position;
    }
    state.reading = null;
    setReadingControls(false);
    renderReader();
  }
  function onReading(p) {
    if (p == null) { if (state.reading) endReading(); return; }
    if (!state.reading || (p.id !== 0 && p.id !== state.reading.id)) return;
    state.reading.piece = p.piece;
    if (p.paused !== state.paused) {
      state.paused = p.paused;
      $('pause').setAttribute('aria-pressed', String(p.paused));
      $('pause').textContent = t(p.paused ? 'resume' : 'pause');
    }
    renderReader();
  }

  // Dialogue scripts: the cast, asked for a moment after the text stops changing.
  let castTimer = 0;
  $('text').addEventListener('input', () => {
    clearTimeout(castTimer);
    castTimer = setTimeout(() => refreshCast().catch(() => {}), 400);
  });
  async function refreshCast() {
    const text = $('text').value;
    const cast = text.trim() ? await quiet('conversation_cast', {text}, null) : null;
    const panel = $('cast-panel');
    panel.hidden = !Array.isArray(cast) || !cast.length;
    const list = $('cast');
    list.replaceChildren();
    for (const entry of cast || []) {
      const select = el('select', {'aria-label': t('voiceFor', {name: entry.speaker})});
      for (const v of state.voices) select.append(el('option', {value: v.id, text: v.name}));
      select.value = entry.voice;
      on(select, 'change', () => call('set_cast_voice', {speaker: entry.speaker, voice: select.value}));
      list.append(el('li', {}, el('span', {class: 'speaker', text: entry.speaker}), select));
    }
  }

  // Documents.
  async function openDoc(opened) {
    if (!opened) return;
    state.doc = {id: opened.doc.id, text: opened.text, doc: opened.doc, from: opened.doc.position || 0};
    $('text').value = opened.text;
    $('doc-bar').hidden = false;
    $('doc-title').textContent = opened.name || opened.doc.title;
    const chapters = $('chapters');
    chapters.replaceChildren();
    (opened.doc.chapters || []).forEach((c, i) => {
      chapters.append(el('option', {value: String(c.start16), text: c.title || t('partN', {n: i + 1})}));
    });
    chapters.disabled = !chapters.options.length;
    show('read');
    refreshCast().catch(() => {});
  }
  on($('chapters'), 'change', () => { if (state.doc) state.doc.from = Number($('chapters').value); });
  // Without a path the program asks with its open dialog; a file dropped on the window comes with one.
  const openDocument = async (path) => openDoc(await call('open_document', path ? {path} : {}));
  on($('open-doc'), 'click', () => openDocument());
  on($('library-open'), 'click', () => openDocument());
  on($('ocr-clipboard'), 'click', async () => {
    const text = await call('ocr_clipboard');
    if (text) { $('text').value = text; state.doc = null; $('doc-bar').hidden = true; }
    $('ocr-progress').hidden = true;
  });

  // Text to an audio file.
  on($('generate'), 'click', async () => {
    const text = $('text').value;
    if (!text.trim()) { toast(t('nothingToRead'), 'error'); return; }
    // The voice the picker shows becomes the active one when none is set yet.
    const picked = $('voice').value;
    if (picked && state.info && !state.info.settings.active_voice) {
      await call('set_active_voice', {id: picked});
      state.info.settings.active_voice = picked;
      renderVoices();
    }
    await call('generate', {text});
    state.generating = true;
    $('cancel-generate').hidden = false;
    $('gen-progress').hidden = false;
    $('gen-progress').removeAttribute('value');
    $('gen-text').textContent = t('making');
  });
  on($('cancel-generate'), 'click', () => call('cancel_generate'));
  function onGenProgress(p) {
    $('gen-progress').hidden = false;
    $('cancel-generate').hidden = false;
    $('gen-progress').max = Math.max(1, p.total);
    $('gen-progress').value = p.done;
    $('gen-text').textContent = t('genProgress', {done: p.done, total: p.total, secs: fmtSecs(p.audio_secs)});
  }
  function onGenDone(d) {
    state.generating = false;
    $('cancel-generate').hidden = true;
    $('gen-progress').hidden = true;
    if (d.error) { $('gen-text').textContent = ''; toast(d.error, 'error'); return; }
    $('gen-text').textContent = d.cancelled ? t('genCancelled')
      : t('genDone', {secs: fmtSecs(d.audio_secs), elapsed: (Number(d.elapsed_secs) || 0).toFixed(1)});
    if (d.history_id) loadHistory().catch(() => {});
  }

  // ---- library -------------------------------------------------------------------------------
  async function loadLibrary() {
    const got = await newest('library_list');
    if (!got) return;
    state.docs = got.answer || [];
    const list = $('library');
    list.replaceChildren();
    for (const d of state.docs) {
      const pct = d.len16 ? Math.min(100, Math.floor((d.position * 100) / d.len16)) : 0;
      list.append(el('li', {data: {id: d.id}},
        el('div', {class: 'grow'}, el('strong', {text: d.title}),
          el('span', {class: 'muted', text: [d.author, d.finished ? t('finished') : t('readPct', {pct})].filter(Boolean).join(' · ')})),
        button('open', async () => openDoc(await call('library_open', {id: d.id}))),
        button('makeAudiobook', () => { show('audiobooks'); $('ab-doc').value = d.id; }),
        button('delete', async () => {
          await call('library_delete', {id: d.id});
          await loadLibrary();
        }, {class: 'danger'})));
    }
    $('library-empty').hidden = state.docs.length > 0;
    const pick = $('ab-doc');
    const keep = pick.value;
    pick.replaceChildren(...state.docs.map((d) => el('option', {value: d.id, text: d.title})));
    if (keep) pick.value = keep;
  }
  onShow.library = loadLibrary;

  // ---- voices screen -------------------------------------------------------------------------
  function renderVoices() {
    const list = $('voices');
    list.replaceChildren();
    const active = state.info && state.info.settings ? state.info.settings.active_voice : null;
    for (const v of state.voices) {
      const name = el('strong', {text: v.name});
      const row = el('li', {data: {id: v.id}, class: v.id === active ? 'active' : ''},
        el('div', {class: 'grow'}, name,
          el('span', {class: 'muted', text: v.builtin ? (v.summary || t('readyMade')) : fmtDate(v.created)})));
      const use = button(v.id === active ? 'inUse' : 'use', async () => {
        await call('set_active_voice', {id: v.id});
        if (state.info) state.info.settings.active_voice = v.id;
        renderVoices();
        fillVoicePickers();
      });
      use.disabled = v.id === active;
      row.append(use,
        button('preview', async () => {
          const buf = await call('voice_preview', {id: v.id, lang: I18n.language});
          playBytes($('pending-audio'), buf);
        }),
        button('tryIt', () => call('try_voice', {id: v.id, text: $('text').value.trim() || t('sample')})));
      if (!v.builtin) {
        row.append(button('rename', () => renameVoice(v, row)),
          button('delete', async () => {
            if (!window.confirm(t('confirmDeleteVoice', {name: v.name}))) return;
            await call('delete_voice', {id: v.id});
            await loadInfo();
          }, {class: 'danger'}));
      }
      list.append(row);
    }
    $('voices-empty').hidden = state.voices.length > 0;
  }
  function renameVoice(v, row) {
    const input = el('input', {type: 'text', value: v.name, 'aria-label': t('newName')});
    const form = el('div', {class: 'row'}, input);
    form.append(button('save', async () => {
      const meta = await call('rename_voice', {id: v.id, name: input.value});
      Object.assign(v, meta);
      renderVoices();
      fillVoicePickers();
    }), button('cancel', () => form.remove()));
    row.append(form);
    input.focus();
  }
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
  function showReport(report) {
    if (!report) return;
    $('report').hidden = false;
    $('report-summary').textContent = t('reportSummary', {secs: (Number(report.duration_secs) || 0).toFixed(1),
      speech: Math.round(report.speech_db), noise: Math.round(report.noise_db)});
    const checks = $('report-checks');
    checks.replaceChildren(...(report.checks || []).map((c) =>
      el('li', {class: `check ${c.level}`, text: c.message})));
    quiet('pending_audio', {}, null).then((buf) => { if (buf) { $('pending-audio').src = bytesUrl(buf, 'audio/wav'); $('pending-audio').hidden = false; } });
  }
  on($('rec-start'), 'click', async () => {
    await call('start_recording');
    $('rec-start').disabled = true;
    $('rec-stop').disabled = false;
    $('report').hidden = true;
  });
  on($('rec-stop'), 'click', async () => {
    try {
      showReport(await call('stop_recording'));
    } finally {
      $('rec-start').disabled = false;
      $('rec-stop').disabled = true;
      $('mic-level').value = 0;
    }
  });
  on($('rec-import'), 'click', async () => showReport(await call('import_recording')));
  function onMicLevel(m) {
    $('mic-level').value = Number(m.level) || 0;
    $('mic-secs').textContent = (Number(m.secs) || 0).toFixed(1) + ' s';
  }
  on($('create-voice'), 'click', async () => {
    const consent = document.querySelector('input[name="consent"]:checked');
    if (!consent) { toast(t('consentNeeded'), 'error'); return; }
    const name = $('voice-name').value.trim();
    if (!name) { toast(t('nameNeeded'), 'error'); $('voice-name').focus(); return; }
    const meta = await call('create_voice', {name, transcript: $('voice-transcript').value, consent: consent.value});
    toast(t('voiceMade', {name: meta.name}));
    $('voice-name').value = '';
    $('voice-transcript').value = '';
    consent.checked = false;
    $('report').hidden = true;
    await loadInfo();
  });
  on($('check-clip'), 'click', async () => {
    const c = await call('check_clip');
    if (!c) return;
    const out = $('check-result');
    out.replaceChildren(el('strong', {text: c.name}), document.createTextNode(' — '),
      document.createTextNode(c.watermark ? t('clipMarked', {pct: Math.round(c.share * 100)}) : t('clipNotMarked')),
      document.createTextNode(' '),
      document.createTextNode(c.labelled ? t('clipLabelled') : t('clipNotLabelled')));
    out.dataset.watermark = String(c.watermark);
  });

  // ---- audiobooks ----------------------------------------------------------------------------
  function jobLine(j) {
    if (j.state === 'error') return j.error || t('jobError');
    const pct = j.chars_total ? Math.min(100, Math.floor((j.chars_done * 100) / j.chars_total)) : 0;
    return t(`job_${j.state}`, {pct, chapter: Math.min(j.current + 1, (j.chapters || []).length), chapters: (j.chapters || []).length});
  }
  function renderJobs() {
    const list = $('jobs');
    list.replaceChildren();
    const jobs = Array.from(state.jobs.values()).sort((a, b) => b.created - a.created);
    for (const j of jobs) {
      const bar = el('progress', {max: Math.max(1, j.chars_total), value: Math.min(j.chars_done, j.chars_total)});
      const row = el('li', {data: {id: j.id, state: j.state}},
        el('div', {class: 'grow'}, el('strong', {text: j.title}),
          el('span', {class: 'muted job-line', text: jobLine(j)}), bar));
      if (j.state === 'queued' || j.state === 'running') {
        row.append(button('pause', async () => putJob(await call('audiobook_pause', {id: j.id}))));
      } else if (j.state !== 'done') {
        row.append(button('resume', async () => putJob(await call('audiobook_resume', {id: j.id}))));
      }
      if (j.state === 'done') {
        row.append(button('play', () => showTracks(j)), button('reveal', () => call('audiobook_reveal', {id: j.id})));
      }
      row.append(button('delete', async () => {
        if (!window.confirm(t('confirmDeleteBook', {name: j.title}))) return;
        await call('audiobook_delete', {id: j.id});
        state.jobs.delete(j.id);
        touchJob(j.id);
        renderJobs();
      }, {class: 'danger'}));
      list.append(row);
    }
    $('jobs-empty').hidden = jobs.length > 0;
  }
  // Each job's last local change (an event, a command's answer or a delete) is numbered, so a list that was
  // asked for before that change cannot put an older copy of the job back.
  let jobChanges = 0;
  const jobChanged = new Map();
  function touchJob(id) { jobChanged.set(id, ++jobChanges); }
  function putJob(j) { if (j && j.id) { state.jobs.set(j.id, j); touchJob(j.id); renderJobs(); } }
  async function showTracks(j) {
    const tracks = await call('audiobook_tracks', {id: j.id});
    $('tracks').hidden = false;
    $('tracks-title').textContent = j.title;
    const list = $('track-list');
    list.replaceChildren();
    const audio = $('track-audio');
    (tracks.tracks || []).forEach((tr, i) => {
      const path = tr.path || tr;
      const b = el('button', {type: 'button', class: 'link', text: tr.title || t('partN', {n: i + 1})});
      b.addEventListener('click', () => { audio.src = assetUrl(path); audio.play().catch(() => {}); });
      list.append(el('li', {}, b, tr.secs ? el('span', {class: 'muted mono', text: ' ' + fmtSecs(tr.secs)}) : null));
    });
    if (tracks.tracks && tracks.tracks.length) audio.src = assetUrl(tracks.tracks[0].path || tracks.tracks[0]);
    // Chapter marks inside a single file: each one seeks the player to its start.
    const marks = $('chapter-marks');
    marks.replaceChildren();
    for (const c of tracks.chapters || []) {
      const b = el('button', {type: 'button', class: 'link', text: c.title});
      b.addEventListener('click', () => { audio.currentTime = Number(c.start) || 0; audio.play().catch(() => {}); });
      marks.append(el('li', {}, b, el('span', {class: 'muted mono', text: ' ' + fmtSecs(c.start)})));
    }
    marks.hidden = !marks.children.length;
  }
  async function loadJobs() {
    const asked = jobChanges;
    const jobs = await quiet('audiobook_list', {}, null);
    if (jobs) {
      const next = new Map(jobs.map((j) => [j.id, j]));
      for (const [id, change] of jobChanged) {
        if (change <= asked) continue;
        if (state.jobs.has(id)) next.set(id, state.jobs.get(id)); else next.delete(id);
      }
      state.jobs = next;
      renderJobs();
    }
    const label = await quiet('audiobook_folder_label', {}, null);
    if (label != null) $('ab-folder').textContent = label;
    if (!state.docs.length) await loadLibrary();
  }
  onShow.audiobooks = loadJobs;
  on($('ab-start'), 'click', async () => {
    const docId = $('ab-doc').value, voiceId = $('ab-voice').value;
    if (!docId) { toast(t('chooseDocument'), 'error'); return; }
    if (!voiceId) { toast(t('noVoice'), 'error'); return; }
    putJob(await call('audiobook_start', {docId, voiceId, format: $('ab-format').value}));
  });
  on($('ab-choose'), 'click', async () => {
    const label = await call('audiobook_choose_folder');
    if (label) $('ab-folder').textContent = label;
  });

  // ---- history -------------------------------------------------------------------------------
  async function loadHistory() {
    const got = await newest('list_history');
    if (!got) return;
    state.history = got.answer || [];
    const list = $('history');
    list.replaceChildren();
    for (const h of state.history) {
      const row = el('li', {data: {id: h.id}},
        el('div', {class: 'grow'}, el('span', {class: 'snippet', text: h.label || h.text}),
          el('span', {class: 'muted', text: [fmtDate(h.created), h.voice_name, h.duration_secs ? fmtSecs(h.duration_secs) : ''].filter(Boolean).join(' · ')})),
        button('speakAgain', () => call('history_speak', {id: h.id})));
      if (h.file_name) {
        row.append(button('play', async () => playBytes($('history-player'), await call('history_audio', {id: h.id}))),
          button('copyClip', async () => { await call('copy_history', {id: h.id}); toast(t('copied')); }),
          button('saveAs', async () => {
            const path = await call('save_history', {id: h.id, format: 'mp3'});
            if (path) toast(t('savedTo', {path}));
          }));
      }
      row.append(button('delete', async () => { await call('delete_history', {id: h.id}); await loadHistory(); }, {class: 'danger'}));
      list.append(row);
    }
    $('history-empty').hidden = state.history.length > 0;
    const usage = await quiet('history_usage', {}, null);
    $('history-usage').textContent = usage ? t('usage', {count: usage[0], mb: Number(usage[1]).toFixed(1)}) : '';
  }
  onShow.history = async () => { fillKeep(); await loadHistory(); };
  on($('clear-history'), 'click', async () => {
    if (!window.confirm(t('confirmClear'))) return;
    await call('clear_history');
    await loadHistory();
  });
  const keepValue = () => ({keep_all: $('keep-all').checked, max_items: Number($('keep-items').value) || 0,
    max_mb: Number($('keep-mb').value) || 0, max_days: Number($('keep-days').value) || 0});
  function fillKeep() {
    const s = state.info && state.info.settings;
    if (!s) return;
    $('keep-all').checked = s.history_keep_all;
    $('keep-items').value = s.history_max_items;
    $('keep-mb').value = s.history_max_mb;
    $('keep-days').value = s.history_max_days;
  }
  let keepTimer = 0;
  for (const id of ['keep-all', 'keep-items', 'keep-mb', 'keep-days']) {
    $(id).addEventListener('input', () => {
      clearTimeout(keepTimer);
      keepTimer = setTimeout(async () => {
        const p = await quiet('history_keep_preview', {keep: keepValue()}, null);
        $('keep-preview').textContent = p ? t('keepPreview', {count: p[0], mb: Number(p[1]).toFixed(1)}) : '';
      }, 250);
    });
  }
  on($('keep-save'), 'click', async () => {
    const keep = keepValue();
    const removed = await call('set_history_keep', {keep});
    if (state.info) Object.assign(state.info.settings, {history_keep_all: keep.keep_all,
      history_max_items: keep.max_items, history_max_mb: keep.max_mb, history_max_days: keep.max_days});
    toast(t('keepSaved', {count: removed}));
    await loadHistory();
  });

  // ---- agents --------------------------------------------------------------------------------
  function linkText(link, installed) {
    if (installed === false) return t('notInstalled');
    if (!link) return t('notConnected');
    const parts = [];
    if (link.replies) parts.push(t('linkReplies'));
    if (link.alerts) parts.push(t('linkAlerts'));
    if (link.tool) parts.push(t('linkTool'));
    return parts.length ? t('connectedWith', {what: parts.join(', ')}) : t('notConnected');
  }
  function renderAgents() {
    const info = state.info;
    const list = $('agents');
    list.replaceChildren();
    if (!info) return;
    const s = info.settings;
    $('agents-enabled').checked = s.agents_enabled;
    $('agent-reply').value = s.agent_reply;
    $('agent-alerts').checked = s.agent_alerts;
    $('quiet-hours').checked = s.quiet_hours;
    $('quiet-from').value = s.quiet_from;
    $('quiet-to').value = s.quiet_to;
    $('quiet-watching').checked = s.quiet_when_watching;
    for (const a of AGENTS) {
      const link = info[a];
      const installed = `${a}_installed` in info ? info[`${a}_installed`] : undefined;
      const connected = link && (link.replies || link.alerts || link.tool);
      const voice = el('select', {'aria-label': t('voiceFor', {name: AGENT_NAMES[a]})});
      voice.append(el('option', {value: '', text: t('sameAsMain'), data: {i18n: 'sameAsMain'}}));
      for (const v of state.voices) voice.append(el('option', {value: v.id, text: v.name}));
      voice.value = (s.agent_voices && s.agent_voices[a]) || '';
      on(voice, 'change', () => call('set_agent_voice', {agent: a, voice: voice.value}));
      const row = el('li', {data: {agent: a, linked: String(!!connected)}},
        el('div', {class: 'grow'}, el('strong', {text: AGENT_NAMES[a]}),
          el('span', {class: 'muted link-state', text: linkText(link, installed)})), voice);
      const action = connected
        ? button('remove', async () => { await call('disconnect_agent', {name: a}); await loadInfo(); }, {class: 'danger'})
        : button('connect', async () => {
          const msg = await call('connect_agent', {name: a});
          if (msg) toast(msg);
          await loadInfo();
        });
      // An agent that is not on this computer cannot be connected yet.
      if (!connected && installed === false) action.disabled = true;
      row.append(action);
      list.append(row);
    }
  }
  on($('agent-save'), 'click', async () => {
    const voice = $('agent-voice').value;
    await call('save_agent_settings', {enabled: $('agents-enabled').checked, reply: $('agent-reply').value,
      voice: voice || null, alerts: $('agent-alerts').checked});
    toast(t('saved'));
  });
  on($('agent-test'), 'click', () => call('agent_test'));
  on($('quiet-save'), 'click', async () => {
    await call('save_agent_quiet', {hours: $('quiet-hours').checked, from: $('quiet-from').value || '22:00',
      to: $('quiet-to').value || '07:00', watching: $('quiet-watching').checked});
    toast(t('saved'));
  });
  let agentKey = '';
  on($('details-load'), 'click', async () => {
    const d = await call('agent_details');
    $('details').hidden = false;
    $('d-running').textContent = d.running ? t('running') : t('stopped');
    $('d-url').textContent = d.api_url;
    $('d-say').textContent = d.say_path;
    $('d-mcp').textContent = d.mcp_json;
    agentKey = d.key;
    $('d-key').textContent = '••••••••';
    $('d-show-key').textContent = t('showKey');
  });
  $('d-show-key').addEventListener('click', () => {
    const shown = $('d-key').textContent === agentKey;
    $('d-key').textContent = shown ? '••••••••' : agentKey;
    $('d-show-key').textContent = t(shown ? 'showKey' : 'hideKey');
  });

  // ---- settings ------------------------------------------------------------------------------
  function renderShortcuts() {
    const info = state.info;
    const list = $('shortcuts');
    list.replaceChildren();
    if (!info) return;
    const s = info.settings;
    for (const action of SHORTCUTS) {
      const input = el('input', {type: 'text', value: s[`shortcut_${action}`], class: 'mono', id: `sc-${action}`});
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
          message.textContent = errorText(e);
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
      input.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') save.click(); });
      list.append(el('li', {data: {action}}, label, input, enabled, save, message));
    }
  }
  on($('shortcuts-reset'), 'click', async () => { await call('reset_shortcuts'); await loadInfo(); });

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
    await setLanguage(wanted === 'auto' ? browserLanguage() : wanted);
    const now = await call('set_ui_language', {lang: wanted});
    if (typeof now === 'string' && now !== I18n.language) await setLanguage(now);
    if (state.info) { state.info.settings.ui_language = wanted; state.info.ui_lang = now; }
    await refreshStatus();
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
  async function savePrefs() {
    const pronunciations = state.pronunciations.filter((p) => p.word.trim());
    await call('save_settings', {speed: Number(speed.value), pronunciations});
    if (state.info) Object.assign(state.info.settings, {speed: Number(speed.value), pronunciations});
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
      error: () => u.error || '',
    };
    line.textContent = (texts[u.state] || (() => t('updateNone', {version: u.current || ''})))();
    if (u.error && u.state !== 'error') line.textContent += ' ' + u.error;
    $('install-update').hidden = !offered;
    if (offered && u.notes) line.title = u.notes;
    if (offered && state.promptShown !== u.version) {
      state.promptShown = u.version;
      $('prompt-title').textContent = t('updateAvailable', {version: u.version});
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
    line.textContent = p.state === 'failed' ? t('packError', {name})
      : t('packProgress', {name, pct: p.total ? Math.floor((p.done * 100) / p.total) : 0});
  }

  // ---- the whole record ----------------------------------------------------------------------
  async function loadInfo() {
    let info = await quiet('get_info', {}, null);
    // Without the program's record the controls still show, with the program's defaults.
    const missing = !info;
    if (missing) info = state.info || defaultInfo();
    state.info = info;
    state.voices = info.voices || [];
    const s = info.settings;
    speed.value = s.speed;
    showSpeed();
    state.pronunciations = (s.pronunciations || []).map((p) => ({word: p.word, say: p.say}));
    $('clip-auto-paste').checked = s.clip_auto_paste;
    $('autostart').checked = info.autostart;
    $('auto-update').checked = s.auto_update;
    $('conversations').checked = s.conversations;
    $('ui-lang').value = s.ui_language || 'auto';
    $('ab-format').value = s.audiobook_format || 'single';
    if (info.audiobook_folder_label) $('ab-folder').textContent = info.audiobook_folder_label;
    if (info.updated_from) toast(t('updatedFrom', {from: info.updated_from, version: info.version}));
    fillVoicePickers();
    renderVoices();
    renderAgents();
    renderShortcuts();
    renderReadingLangs();
    renderPronunciations();
    fillKeep();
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
  async function refreshStatus() {
    const s = await quiet('get_status', {}, null);
    if (s) showStatus(s);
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
    // Texts built by the program itself depend on the language: build them again.
    showSpeed();
    renderVoices();
    fillVoicePickers();
    renderAgents();
    renderShortcuts();
    renderReadingLangs();
    renderPronunciations();
    renderJobs();
    if (!$('screen-history').hidden) loadHistory().catch(() => {});
    if (!$('screen-library').hidden) loadLibrary().catch(() => {});
    $('pause').textContent = t(state.paused ? 'resume' : 'pause');
  }

  // ---- events --------------------------------------------------------------------------------
  const handlers = {
    'status': showStatus,
    'reading': onReading,
    'speaking': (on) => { $('speaking').hidden = !on; document.body.dataset.speaking = String(!!on); },
    'history-changed': () => { if (!$('screen-history').hidden) loadHistory().catch(() => {}); },
    'library-changed': () => loadLibrary().catch(() => {}),
    'document-dropped': (path) => { openDocument(String(path)).catch(() => {}); },
    'ocr-progress': (p) => {
      $('ocr-progress').hidden = false;
      $('ocr-progress').textContent = t('ocrProgress', {page: p.page, pages: p.pages});
    },
    'screen-text': (text) => {
      $('text').value = String(text);
      state.doc = null;
      $('doc-bar').hidden = true;
      if (!state.reading) show('read');
    },
    'mic-level': onMicLevel,
    'gen-progress': onGenProgress,
    'gen-done': onGenDone,
    'language-pack': onLanguagePack,
    'update-status': showUpdate,
    'audiobook': putJob,
    'notice': (text) => toast(String(text), 'notice'),
  };

  async function start() {
    if (!bridge) { $('status-text').textContent = t('noBridge'); return; }
    const version = await quiet('plugin:app|version', {}, '');
    $('version').textContent = version;
    document.body.dataset.version = version;
    // The first answers are asked for once the listeners are in, so an event that has come in by the
    // time they arrive is newer than they are.
    const arrived = new Set();
    await Promise.all(Object.entries(handlers).map(([name, handler]) => bridge.event.listen(name, (e) => {
      arrived.add(name);
      try { handler(e.payload); } catch (err) { console.error(err); }
    })));
    // The first reads go out together; the language is chosen once the record is in.
    const [info, status, update] = await Promise.all([loadInfo(), quiet('get_status', {}, null),
      quiet('update_status', {}, null)]);
    await setLanguage(info && info.ui_lang ? info.ui_lang : browserLanguage());
    if (status && !arrived.has('status')) showStatus(status);
    if (update && !arrived.has('update-status')) showUpdate(update);
  }

  I18n.apply(document);
  show('read');
  showSpeed();
  start().catch(showError).finally(() => { document.body.dataset.ready = 'true'; });
})();
