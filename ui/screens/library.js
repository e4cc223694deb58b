// The Library screen: the opened documents with their reading position; each opens in the reader,
// starts an audiobook or is deleted. The list also feeds the audiobook screen's document picker.
(() => {
  'use strict';
  const Q = window.Quenlo;
  const {t, $, state, el, button, call, newest, on} = Q;

  // One document's row; rows are built as they come into view.
  function docRow(d) {
    const pct = d.len16 ? Math.min(100, Math.floor((d.position * 100) / d.len16)) : 0;
    return el('li', {data: {id: d.id}},
      el('div', {class: 'grow'}, el('strong', {text: d.title}),
        el('span', {class: 'muted', text: [d.author, d.finished ? t('finished') : t('readPct', {pct})].filter(Boolean).join(' · ')})),
      button('open', async () => Q.screens.read.openDoc(await call('library_open', {id: d.id}))),
      button('makeAudiobook', () => { Q.show('audiobooks'); $('ab-doc').value = d.id; }),
      button('delete', async () => {
        if (!window.confirm(t('confirmDeleteDoc', {name: d.title}))) return;
        await call('library_delete', {id: d.id});
        await loadLibrary();
      }, {class: 'danger'}));
  }
  const rows = Q.longList($('library'), docRow);

  async function loadLibrary() {
    const got = await newest('library_list');
    if (!got) return;
    state.docs = got.answer || [];
    rows.set(state.docs);
    $('library-empty').hidden = state.docs.length > 0;
    const pick = $('ab-doc');
    const keep = pick.value;
    pick.replaceChildren(...state.docs.map((d) => el('option', {value: d.id, text: d.title})));
    if (keep) pick.value = keep;
  }
  on($('library-open'), 'click', () => Q.screens.read.openDocument());

  Q.events['library-changed'] = () => loadLibrary().catch(() => {});
  Q.screens.library = {
    shown: loadLibrary,
    relabel() { if (!$('screen-library').hidden) loadLibrary().catch(() => {}); },
    load: loadLibrary,
  };
})();
