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
        Q.playBytes(player, await call('history_audio', {id: h.id}));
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
  const rows = Q.longList($('history'), historyRow);

  // How many of the newest entries are asked for on their own, ahead of the whole list: more
  // than a tall window shows, so the first screenful is there while the rest is read.
  const FIRST_ROWS = 60;
  let loads = 0;        // the number of the newest load
  let listed = false;   // a whole list has been drawn since the page started

  async function loadHistory() {
    const load = ++loads;
    // Until the first whole list is in, the screen says it is loading, never that it is empty.
    if (!listed) { $('history-empty').hidden = true; $('history-loading').hidden = false; }
    // A first load asks for the newest rows alone before anything else, so that a long history's
    // first screenful is read before its whole list and its disk use are.
    if (!listed) {
      const top = await quiet('list_history', {first: FIRST_ROWS}, null);
      if (top && load === loads && !listed) rows.set(top);
    }
    // Both are read at once, each on a thread of its own in the program.
    const counted = quiet('history_usage', {}, null);
    const got = await newest('list_history');
    if (!got) return;
    state.history = got.answer || [];
    rows.set(state.history);
    listed = true;
    forgetDeleted();
    $('history-loading').hidden = true;
    $('history-empty').hidden = state.history.length > 0;
    const usage = await counted;
    if (usage) say($('history-usage'), 'usage', {count: usage[0], mb: Number(usage[1]).toFixed(1)});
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
        if (p) say($('keep-preview'), 'keepPreview', {count: p[0], mb: Number(p[1]).toFixed(1)});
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

  Q.events['history-changed'] = () => { if (!$('screen-history').hidden) loadHistory().catch(() => {}); };
  Q.screens.history = {
    shown: async () => { fillKeep(); await loadHistory(); },
    fill: fillKeep,
    relabel() { if (!$('screen-history').hidden) loadHistory().catch(() => {}); },
    load: loadHistory,
  };
})();
