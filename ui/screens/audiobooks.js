// The Audiobooks screen: starting a book from a library document, the jobs with their progress
// (pause, resume, play, reveal, delete), a finished book's tracks and chapter marks, and the folder
// the books go to.
(() => {
  'use strict';
  const Q = window.Quenlo;
  const {I18n, t, $, state, el, button, toast, call, quiet, on, assetUrl, fmtSecs} = Q;

  function jobLine(j) {
    if (j.state === 'error') return j.error || t('jobError');
    const pct = j.chars_total ? Math.min(100, Math.floor((j.chars_done * 100) / j.chars_total)) : 0;
    return t(`job_${j.state}`, {pct, chapter: Math.min(j.current + 1, (j.chapters || []).length), chapters: (j.chapters || []).length});
  }
  // Within the chapter being made, and the time left at the pace of the work so far (the seconds
  // the job has worked, its encoding included, per character made), once there is a pace to go by.
  function jobDetail(j) {
    const parts = [];
    if (j.state === 'running' || j.state === 'paused') {
      const inChapter = j.pieces_total ? Math.min(100, Math.floor((j.pieces_done * 100) / j.pieces_total)) : 0;
      parts.push(t('chapterProgress', {pct: inChapter}));
    }
    if (j.state === 'running' && j.chars_done > 0 && j.render_secs > 0 && j.chars_total > j.chars_done) {
      parts.push(t('timeLeft', {time: fmtSecs((j.render_secs / j.chars_done) * (j.chars_total - j.chars_done))}));
    }
    return parts.join(' · ');
  }
  const fmtMb = (bytes) => (bytes / (1024 * 1024)).toLocaleString(I18n.language,
    {minimumFractionDigits: 1, maximumFractionDigits: 1});
  // Where a finished book is and how big it is: its file, or its folder of chapter files. The size
  // is asked for once per finished job.
  const sizes = new Map();  // job id → {finished, bytes}; bytes null while asked for
  function whereLine(j) {
    const box = el('div', {class: 'job-file'},
      el('span', {class: 'muted path job-where', text: t('savedTo', {path: j.output})}));
    const known = sizes.get(j.id);
    if (known && known.finished === j.finished) {
      if (known.bytes != null) box.append(el('span', {class: 'muted mono job-size', text: ' · ' + t('fileSize', {mb: fmtMb(known.bytes)})}));
      return box;
    }
    sizes.set(j.id, {finished: j.finished, bytes: null});
    quiet('audiobook_tracks', {id: j.id}, null).then((tracks) => {
      if (!tracks || !Array.isArray(tracks.tracks)) return;
      const bytes = tracks.tracks.reduce((sum, tr) => sum + (Number(tr.bytes) || 0), 0);
      sizes.set(j.id, {finished: j.finished, bytes});
      renderJobs();
    });
    return box;
  }
  function renderJobs() {
    const list = $('jobs');
    list.replaceChildren();
    const jobs = Array.from(state.jobs.values()).sort((a, b) => b.created - a.created);
    for (const j of jobs) {
      const max = Math.max(1, j.chars_total);
      const bar = el('progress', {max, value: j.state === 'done' ? max : Math.min(j.chars_done, j.chars_total)});
      const detail = jobDetail(j);
      const where = j.state === 'done' ? whereLine(j) : null;
      const row = el('li', {data: {id: j.id, state: j.state}},
        el('div', {class: 'grow'}, el('strong', {text: j.title}),
          el('span', {class: 'muted job-line', text: jobLine(j)}),
          detail ? el('span', {class: 'muted job-detail', text: detail}) : null, bar, where));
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
    if (state.info && state.info.audiobook_folder) $('ab-folder').textContent = state.info.audiobook_folder;
    if (!state.docs.length) await Q.screens.library.load();
  }
  on($('ab-start'), 'click', async () => {
    const docId = $('ab-doc').value, voiceId = $('ab-voice').value;
    if (!docId) { toast(t('chooseDocument'), 'error'); return; }
    if (!voiceId) { toast(t('noVoice'), 'error'); return; }
    putJob(await call('audiobook_start', {docId, voiceId, format: $('ab-format').value}));
  });
  on($('ab-choose'), 'click', async () => {
    // The answer is the folder's whole path.
    const folder = await call('audiobook_choose_folder');
    if (!folder) return;
    $('ab-folder').textContent = folder;
    if (state.info) state.info.audiobook_folder = folder;
  });

  Q.events['audiobook'] = putJob;
  Q.screens.audiobooks = {
    shown: loadJobs,
    fill(info) {
      $('ab-format').value = info.settings.audiobook_format || 'single';
      if (info.audiobook_folder) $('ab-folder').textContent = info.audiobook_folder;
    },
    relabel: renderJobs,
  };
})();
