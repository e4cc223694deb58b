// The History screen: the finished readings (speak again, play, copy, save, delete), their space on
// disk, and how much of the history is kept.
(() => {
  'use strict';
  const Q = window.Quenlo;
  const {t, $, state, el, button, say, unsay, toast, call, quiet, newest, on, fmtSecs, fmtDate} = Q;

  // One entry's row; rows are built as they come into view.
  function historyRow(h) {
    // Speech from an agent or the companion shows what was said, with its caller's label beside it.
    const tag = h.label && h.source !== 'read' && h.source !== 'file' ? el('span', {class: 'tag', text: h.label}) : null;
    const row = el('li', {data: {id: h.id}},
      el('div', {class: 'grow'}, el('span', {class: 'snippet', text: h.text || h.label}, tag),
        el('span', {class: 'muted', text: [fmtDate(h.created), h.voice_name, h.duration_secs ? fmtSecs(h.duration_secs) : ''].filter(Boolean).join(' · ')})),
      button('speakAgain', () => call('history_speak', {id: h.id})));
    if (h.file_name) {
      row.append(button('play', async () => {
        const player = $('history-player');
        // A Play lets the silent warm-up player go first, so the two never read one file at once.
        if (releaseProbe) releaseProbe();
        // Streamed from the file: from bytes in memory the web view plays only a few megabytes.
        Q.playUrl(player, Q.assetUrl(await call('history_audio_file', {id: h.id})));
        player.dataset.entry = h.id;
      }), button('copyClip', async () => { await call('copy_history', {id: h.id}); toast(t('copied')); }));
      // Saved in the entry's own format, or as WAV.
      const own = (/\.([^./]+)$/.exec(h.file_name) || [null, 'm4a'])[1].toLowerCase();
      const formats = own === 'wav' ? ['audio'] : ['audio', 'wav'];
      for (const format of formats) {
        const name = format === 'wav' ? 'WAV' : own.toUpperCase();
        row.append(button('saveAsFormat', async () => {
          const path = await call('save_history', {id: h.id, format});
          if (path) toast(['savedTo', {path}]);
        }, {text: t('saveAsFormat', {format: name}), data: {format}}));
      }
    }
    row.append(button('delete', async () => {
      const words = h.text || h.label || '';
      if (!window.confirm(t('confirmDeleteEntry', {name: words.length > 60 ? words.slice(0, 59) + '…' : words}))) return;
      await call('delete_history', {id: h.id});
      await loadHistory();
    }, {class: 'danger'}));
    return row;
  }
  const rows = Q.longList($('history'), historyRow, (h) => h.id);
  // The rows come from `history_rows` as arrays of what they show, and are entries again here.
  const entryOf = (r) => ({id: r[0], created: r[1], text: r[2], duration_secs: r[3], voice_name: r[4],
    source: r[5], label: r[6], file_name: r[7]});
  const newestRows = (first) => quiet('history_rows', {first}, null)
    .then((got) => (got && Array.isArray(got.rows) ? got.rows.map(entryOf) : null));

  // How many of the newest entries are asked for on their own, ahead of the whole list: more
  // than a tall window shows, so the first screenful is there while the rest is read.
  const FIRST_ROWS = 60;
  let loads = 0;        // the number of the newest load
  let listed = false;   // a whole list has been drawn since the page started
  // Until the first whole list, the newest rows are read while the screen is hidden and drawn into
  // its list, so that opening the screen shows them at once: the answer's promise, or null before
  // the page has started. A change of the history or of the language reads them again.
  // `drewAhead` is the answer whose rows are in the list already.
  let ahead = null, aheads = 0, drewAhead = null;
  function readAhead() {
    const n = ++aheads;
    ahead = newestRows(FIRST_ROWS).then((top) => {
      if (top && n === aheads && !listed && $('screen-history').hidden) {
        rows.set(top);
        drewAhead = top;
      }
      return top;
    });
  }
  // Resolves once the frame holding what the page changed so far is on the screen (the next frame
  // has begun), or after a while in a window that draws no frames (hidden in the tray).
  const frame = () => new Promise((done) => requestAnimationFrame(done));
  const painted = () => Promise.race([frame().then(frame), new Promise((done) => setTimeout(done, 500))]);
  // The first frame in a while of a page taller than the window is slow to put on the screen
  // (the window makes the parts below its view anew), while one that ends at the window's bottom
  // is not. So the frame that opens the screen at the top of the page ends the page there, and
  // the page takes its whole height in the frame after, or at once when a key, a button or the
  // wheel is pressed meanwhile: the rows in view come first, and nothing below waits on them.
  const INPUTS = ['pointerdown', 'keydown', 'wheel'];
  function openAtBottom() {
    const main = $('main');
    if (window.scrollY !== 0 || main.style.maxHeight) return;
    main.style.maxHeight = `${Math.max(0, window.innerHeight - main.getBoundingClientRect().top)}px`;
    main.style.overflow = 'clip';
    const release = () => {
      main.style.maxHeight = main.style.overflow = '';
      for (const type of INPUTS) window.removeEventListener(type, release, true);
    };
    for (const type of INPUTS) window.addEventListener(type, release, {capture: true, passive: true});
    painted().then(release);
  }

  // The whole list comes in pages of this many entries, each asked for once the one before is in
  // and parsed in a task of its own, so that no single answer holds the page up for long.
  const PAGE_ROWS = 5000;
  // The whole list last read, with the stamp of the history it was read from: asked again, the
  // program answers that it still holds without sending it.
  let held = null;      // {stamp, all}
  let prefetch = null;  // the reading of the whole list while the screen is hidden, or null
  // Every entry, newest first; null when the program did not answer. Stops early once a newer
  // load has begun (`load`, with `loads`).
  async function wholeList(load) {
    if (prefetch) await prefetch;
    const all = [];
    let stamp = null;
    for (;;) {
      const args = all.length ? {first: PAGE_ROWS, after: all[all.length - 1].id}
        : {first: PAGE_ROWS, unless: held ? held.stamp : null};
      const page = await quiet('history_rows', args, null);
      if (!page) return null;
      if (!all.length) {
        if (!page.rows && held && page.stamp === held.stamp) return held.all;
        stamp = page.stamp;
      }
      if (!Array.isArray(page.rows)) return null;
      for (const r of page.rows) all.push(entryOf(r));
      if (page.rows.length < PAGE_ROWS) { held = {stamp, all}; return all; }
      if (load !== loads) return all;
    }
  }
  // Once the page is idle, the whole list is read while the screen is hidden, so that opening it
  // finds the list in hand and only asks whether it still holds.
  function readWholeAhead() {
    const start = () => {
      if (prefetch || !$('screen-history').hidden) return;
      prefetch = wholeList(loads).catch(() => null).finally(() => { prefetch = null; });
    };
    if (window.requestIdleCallback) window.requestIdleCallback(start, {timeout: 500});
    else setTimeout(start, 100);
  }

  async function loadHistory() {
    const load = ++loads;
    // Until the first whole list is in, the screen says it is loading, never that it is empty.
    if (!listed) { $('history-empty').hidden = true; $('history-loading').hidden = false; }
    // A first load draws the newest rows alone before anything else, so that a long history's
    // first screenful is read before its whole list and its disk use are; those two are asked for
    // once that frame is drawn, so their reading does not hold it up.
    if (!listed) {
      const top = await (ahead || newestRows(FIRST_ROWS));
      if (top && load === loads && !listed) {
        if (top !== drewAhead) rows.set(top);
        await painted();
      }
    }
    // Both are read at once, each on a thread of its own in the program.
    const counted = quiet('history_usage', {}, null);
    const all = await wholeList(load);
    // The rows are drawn in a task after the one that parsed the last page.
    await new Promise((done) => setTimeout(done, 0));
    if (load !== loads) return;
    state.history = all || [];
    rows.set(state.history);
    listed = true;
    forgetDeleted();
    $('history-loading').hidden = true;
    $('history-empty').hidden = state.history.length > 0;
    const usage = await counted;
    if (usage) say($('history-usage'), 'usage', {count: Number(usage[0]), mb: Q.I18n.decimal(usage[1], 1)});
    else unsay($('history-usage'));
  }
  // What still points at an entry that is gone goes with it: the player and the line that says
  // where a made file went.
  function forgetDeleted() {
    const kept = new Set(state.history.map((h) => h.id));
    const player = $('history-player');
    if (player.dataset.entry && !kept.has(player.dataset.entry)) {
      player.pause();
      if (player.src.startsWith('blob:')) URL.revokeObjectURL(player.src);
      player.removeAttribute('src');
      player.load();
      player.hidden = true;
      delete player.dataset.entry;
    }
    if (state.generatedId && !kept.has(state.generatedId)) {
      state.generatedId = null;
      unsay($('gen-text'));
    }
  }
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
        const got = await newest('history_keep_preview', {keep: keepValue()});
        if (!got) return;
        const p = got.answer;
        if (p) say($('keep-preview'), 'keepPreview', {count: Number(p[0]), mb: Q.I18n.decimal(p[1], 1)});
        else unsay($('keep-preview'));
      }, 250);
    });
  }
  on($('keep-save'), 'click', async () => {
    const keep = keepValue();
    const removed = await call('set_history_keep', {keep});
    if (state.info) Object.assign(state.info.settings, {history_keep_all: keep.keep_all,
      history_max_items: keep.max_items, history_max_mb: keep.max_mb, history_max_days: keep.max_days});
    toast(['keepSaved', {count: removed}]);
    await loadHistory();
  });

  // The web view starts its media framework (and reads its list of decoders) on the first question
  // about a kind of audio, and loads the parts that read, decode and play a file (and opens the
  // sound output) on the first file it plays. Once the page is idle after its start, a muted
  // player of its own plays the newest entry's file up to its first sound and lets it go again,
  // so that all of it is done before the first Play instead of inside it. Nothing is heard, and
  // the screen's own player is untouched.
  let releaseProbe = null;
  function warmPlayer() {
    const warm = async () => {
      $('history-player').canPlayType('audio/mp4');
      const top = await (ahead || Promise.resolve(null));
      const h = Array.isArray(top) ? top.find((e) => e.file_name) : null;
      if (!h) return;
      const path = await quiet('history_audio_file', {id: h.id}, null);
      if (typeof path !== 'string' || $('history-player').getAttribute('src')) return;
      // With controls and in the page, out of sight and out of the accessibility tree, so that the
      // web view also makes its player controls once before the screen's player first shows.
      const probe = el('audio', {controls: true, 'aria-hidden': 'true', inert: '', tabindex: '-1',
        style: 'position: fixed; left: -10000px; top: 0; width: 300px; visibility: hidden'});
      probe.muted = true;
      probe.preload = 'auto';
      document.body.append(probe);
      const release = () => {
        if (releaseProbe !== release) return;
        releaseProbe = null;
        probe.pause();
        probe.removeAttribute('src');
        probe.load();
        probe.remove();
      };
      releaseProbe = release;
      probe.addEventListener('playing', release, {once: true});
      probe.addEventListener('error', release, {once: true});
      probe.src = Q.assetUrl(path);
      probe.play().catch(release);
    };
    const start = () => { warm().catch(() => {}); };
    if (window.requestIdleCallback) window.requestIdleCallback(start, {timeout: 2000});
    else setTimeout(start, 500);
  }

  // While hidden before its first whole list, the screen reads its newest rows again.
  function changed() {
    if (!$('screen-history').hidden) loadHistory().catch(() => {});
    else if (ahead && !listed) {
      // The rows drawn ahead are older than the history now: they go, so that the screen opened
      // before the new ones are in says it is loading rather than showing them without the change.
      if (drewAhead) { rows.set([]); drewAhead = null; }
      readAhead();
    }
    if ($('screen-history').hidden) readWholeAhead();
  }
  Q.events['history-changed'] = changed;
  Q.screens.history = {
    shown: async () => { openAtBottom(); fillKeep(); await loadHistory(); },
    fill: fillKeep,
    relabel: () => { rows.renew(); changed(); },
    started: () => { readAhead(); warmPlayer(); ahead.then(readWholeAhead); },
    load: loadHistory,
  };
})();
