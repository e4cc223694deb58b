// The Read screen: the text box with its voice and speed, reading aloud with the spoken piece
// marked, the cast of a dialogue script, an opened document with its chapters, text from a copied
// picture, and making an audio file of the text.
(() => {
  'use strict';
  const Q = window.Quenlo;
  const {t, $, state, el, say, toast, call, quiet, on} = Q;

  on($('voice'), 'change', async () => {
    const id = $('voice').value;
    if (!id) return;
    await call('set_active_voice', {id});
    if (state.info) state.info.settings.active_voice = id;
    Q.screens.voices.render();
  });

  const speed = $('speed');
  const showSpeed = () => { $('speed-value').textContent = Q.I18n.format(Q.I18n.decimal(speed.value, 2)) + '×'; };
  speed.addEventListener('input', showSpeed);
  on(speed, 'change', () => Q.screens.settings.savePrefs());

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
    if (!active) setPaused(false);
  }
  function setPaused(paused) {
    state.paused = paused;
    $('pause').setAttribute('aria-pressed', String(paused));
    $('pause').textContent = t(paused ? 'resume' : 'pause');
    Q.showSpeaking();
  }
  on($('read'), 'click', async () => {
    const text = $('text').value;
    if (!text.trim()) { toast(t('nothingToRead'), 'error'); return; }
    // The voice the picker shows becomes the active one when none is set yet.
    if (await Q.adoptShownVoice()) Q.screens.voices.render();
    // Kept in History, as readings of a selection are.
    const args = {text, record: true};
    if (state.doc && state.doc.text === text && state.doc.from != null) args.from = state.doc.from;
    const result = await call('listen', args);
    // `piece` is an index into `spans`; the player counts the pieces it was sent from `first` on.
    const first = Number(result.first) || 0;
    state.reading = {id: result.id, text, spans: result.spans || [], first, piece: first};
    setReadingControls(true);
    renderReader();
  });
  on($('pause'), 'click', async () => {
    const paused = !state.paused;
    await call('pause_listening', {paused});
    setPaused(paused);
  });
  on($('stop'), 'click', async () => {
    // A stop is no end heard, whichever piece it cuts short.
    if (state.reading) state.reading.stopped = true;
    await call('stop_listening');
    endReading();
  });
  function endReading() {
    const r = state.reading;
    // A reading that ran to its end was heard to its last piece, whatever piece was last shown.
    if (r && r.completed && r.spans.length) r.piece = r.spans.length - 1;
    if (r && state.doc && state.doc.text === r.text && r.piece != null && r.spans[r.piece]) {
      const position = r.spans[r.piece][0];
      // Finished only when the program says the reading ran to its end by itself: a stop from
      // anywhere (the shortcut, the tray, a preview, another reading) leaves the book unfinished.
      const finished = !r.stopped && r.completed === true;
      quiet('library_set_position', {id: state.doc.id, position, finished});
      state.doc.from = position;
    }
    state.reading = null;
    setReadingControls(false);
    renderReader();
  }
  // How the program's reading ended; told before the "reading" that says the player is idle.
  function onReadingEnd(e) {
    const r = state.reading;
    if (!r || !e || e.id !== r.id) return;
    r.completed = e.completed === true;
    endReading();
  }
  function onReading(p) {
    if (p == null) { if (state.reading) endReading(); return; }
    if (!state.reading || (p.id !== 0 && p.id !== state.reading.id)) return;
    state.reading.piece = state.reading.first + p.piece;
    if (p.paused !== state.paused) setPaused(p.paused);
    renderReader();
  }

  // Keys inside the window: Ctrl+Enter reads the text box (on this screen), Ctrl+P pauses and
  // resumes, Esc stops; each goes through its button, so a disabled button means the key does
  // nothing. A key a field has already used (the shortcut fields take every key) is left alone.
  const KEYS = [
    {button: 'read', hint: 'keysRead', test: (ev) => ev.key === 'Enter' && ev.ctrlKey,
     when: () => document.body.dataset.screen === 'read'},
    {button: 'pause', hint: 'keysPause', test: (ev) => ev.code === 'KeyP' && ev.ctrlKey},
    {button: 'stop', hint: 'keysStop', test: (ev) => ev.key === 'Escape' && !ev.ctrlKey},
  ];
  document.addEventListener('keydown', (ev) => {
    if (ev.defaultPrevented || ev.altKey || ev.metaKey || ev.shiftKey || ev.repeat) return;
    const key = KEYS.find((k) => k.test(ev));
    if (!key || (key.when && !key.when())) return;
    ev.preventDefault();
    const b = $(key.button);
    if (!b.disabled) b.click();
  });
  function showKeyHints() {
    for (const k of KEYS) $(k.button).title = t('keyHint', {keys: t(k.hint)});
  }
  showKeyHints();

  // Dialogue scripts: the cast, asked for a moment after the text stops changing.
  let castTimer = 0;
  $('text').addEventListener('input', () => {
    // Text that is no longer the opened document's ends the document: its bar and its place go.
    if (state.doc && $('text').value !== state.doc.text) closeDoc();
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
    $('ocr-progress').hidden = true;
    state.doc = {id: opened.doc.id, text: opened.text, doc: opened.doc, from: opened.doc.position || 0};
    $('text').value = opened.text;
    $('doc-bar').hidden = false;
    $('doc-title').textContent = opened.name || opened.doc.title;
    const chapters = $('chapters');
    chapters.replaceChildren();
    (opened.doc.chapters || []).forEach((c, i) => {
      const option = el('option', {value: String(c.start16), text: c.title});
      chapters.append(c.title ? option : say(option, 'partN', {n: i + 1}));
    });
    chapters.disabled = !chapters.options.length;
    Q.show('read');
    refreshCast().catch(() => {});
  }
  on($('chapters'), 'change', () => { if (state.doc) state.doc.from = Number($('chapters').value); });
  function closeDoc() {
    state.doc = null;
    $('doc-bar').hidden = true;
  }
  // The pieces of text sent ahead for each opening under way, by the name it asked for them by.
  const streams = new Map();
  let streamCount = 0;
  function onDocumentText(p) {
    const s = p && streams.get(p.stream);
    if (!s) return;
    s.pieces.push(String(p.text));
    if (s.wake) s.wake();
  }
  // Until `count` pieces are here; the program emits them all before it answers.
  function piecesArrived(s, count) {
    if (s.pieces.length >= count) return Promise.resolve(true);
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 10000);
      s.wake = () => { if (s.pieces.length >= count) { clearTimeout(timer); resolve(true); } };
    });
  }
  // Opens a document (asked for with the open dialog when there is no path) and gives OpenedDoc
  // with the whole stored text, or null when the dialog was cancelled. A PDF's text comes ahead
  // in pieces while its pages are read, so that handing it over overlaps the reading; the answer
  // gives the stored text as parts, stretches of the pieces' text ([begin, end]) where they agree
  // and its own words elsewhere. The pieces are no text of the document until then: a failed
  // opening drops them unseen.
  async function fetchDocument(path) {
    const stream = `open-${++streamCount}-${Math.random().toString(36).slice(2)}`;
    const s = {pieces: [], wake: null};
    streams.set(stream, s);
    try {
      const opened = await call('open_document', path ? {path, stream} : {stream});
      if (!opened || opened.pieces == null) return opened;
      if (!(await piecesArrived(s, opened.pieces))) return call('library_open', {id: opened.doc.id});
      const told = s.pieces.join('');
      const text = opened.parts.map((p) => (typeof p === 'string' ? p : told.slice(p[0], p[1]))).join('');
      return {name: opened.name, text, doc: opened.doc};
    } finally {
      streams.delete(stream);
    }
  }
  // Without a path the program asks with its open dialog; a file dropped on the window comes with one.
  // The page count of text recognition is shown while a document opens, and goes once it has.
  async function openDocument(path) {
    try {
      await openDoc(await fetchDocument(path));
    } finally {
      $('ocr-progress').hidden = true;
    }
  }
  on($('open-doc'), 'click', () => openDocument());
  on($('ocr-clipboard'), 'click', async () => {
    const text = await call('ocr_clipboard').finally(() => { $('ocr-progress').hidden = true; });
    if (text) { $('text').value = text; closeDoc(); }
    $('ocr-progress').hidden = true;
  });

  // Text to an audio file.
  on($('generate'), 'click', async () => {
    const text = $('text').value;
    if (!text.trim()) { toast(t('nothingToRead'), 'error'); return; }
    // The voice the picker shows becomes the active one when none is set yet.
    if (await Q.adoptShownVoice()) Q.screens.voices.render();
    await call('generate', {text});
    state.generating = true;
    $('cancel-generate').hidden = false;
    $('gen-progress').hidden = false;
    $('gen-progress').removeAttribute('value');
    say($('gen-text'), 'making');
  });
  on($('cancel-generate'), 'click', () => call('cancel_generate'));
  function onGenProgress(p) {
    $('gen-progress').hidden = false;
    $('cancel-generate').hidden = false;
    $('gen-progress').max = Math.max(1, p.total);
    $('gen-progress').value = p.done;
    say($('gen-text'), 'genProgress', {done: p.done, total: p.total, secs: Q.I18n.duration(p.audio_secs)});
  }
  // After the last piece the speech goes into the file: the bar follows that work through its
  // stages (stretched, marked, encoded). A cancel no longer stops anything then, so its button goes.
  function onGenEncoding(p) {
    const whole = Number(p.audio_secs) || 0;
    const pct = Math.max(0, Math.min(100, Math.floor(100 * (Number(p.share) || 0))));
    $('gen-progress').hidden = false;
    $('cancel-generate').hidden = true;
    $('gen-progress').max = 100;
    $('gen-progress').value = pct;
    say($('gen-text'), 'genEncoding', {pct, secs: Q.I18n.duration(whole)});
  }
  function onGenDone(d) {
    state.generating = false;
    $('cancel-generate').hidden = true;
    $('gen-progress').hidden = true;
    if (d.error) { Q.unsay($('gen-text')); Q.showError(d.error); return; }
    if (d.cancelled) say($('gen-text'), 'genCancelled');
    else say($('gen-text'), 'genDone', {secs: Q.I18n.duration(d.audio_secs), elapsed: Q.I18n.decimal(d.elapsed_secs, 1)});
    state.generatedId = d.history_id || null;
    if (d.history_id) Q.screens.history.load().catch(() => {});
  }

  Object.assign(Q.events, {
    'reading': onReading,
    'reading-end': onReadingEnd,
    // A path to open, or the program's refusal of a drop it could not hand over as a path.
    'document-dropped': (dropped) => {
      if (dropped && typeof dropped === 'object') Q.showError(dropped.error);
      else openDocument(String(dropped)).catch(() => {});
    },
    'document-text': onDocumentText,
    'ocr-progress': (p) => {
      $('ocr-progress').hidden = false;
      say($('ocr-progress'), 'ocrProgress', {page: p.page, pages: p.pages});
    },
    'screen-text': (text) => {
      $('text').value = String(text);
      closeDoc();
      if (!state.reading) Q.show('read');
    },
    'gen-progress': onGenProgress,
    'gen-done': onGenDone,
    'gen-encoding': onGenEncoding,
  });
  Q.screens.read = {
    fill(info) { speed.value = info.settings.speed; showSpeed(); },
    relabel() { showSpeed(); showKeyHints(); $('pause').textContent = t(state.paused ? 'resume' : 'pause'); },
    showSpeed, openDoc, openDocument, fetchDocument,
  };
})();
