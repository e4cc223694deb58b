// The Voices screen: the voice list (use, preview, try, rename, delete), recording or importing a
// clip with its quality report, making a voice of it, and checking a clip for the watermark.
(() => {
  'use strict';
  const Q = window.Quenlo;
  const {I18n, t, $, state, el, button, say, toast, call, quiet, on, bytesUrl, fmtDate} = Q;

  // A ready-made voice's description in the page's language, by the voice's id; one the page
  // has no text for keeps the program's words.
  function summary(v) {
    const key = `summary_${v.id}`;
    if (key in I18n.english) return t(key);
    return v.summary || t('readyMade');
  }

  function renderVoices() {
    const list = $('voices');
    list.replaceChildren();
    const active = state.info && state.info.settings ? state.info.settings.active_voice : null;
    for (const v of state.voices) {
      const name = el('strong', {text: v.name});
      const row = el('li', {data: {id: v.id}, class: v.id === active ? 'active' : ''},
        el('div', {class: 'grow'}, name,
          el('span', {class: 'muted', text: v.builtin ? summary(v) : fmtDate(v.created)})));
      const use = button(v.id === active ? 'inUse' : 'use', async () => {
        await call('set_active_voice', {id: v.id});
        if (state.info) state.info.settings.active_voice = v.id;
        renderVoices();
        Q.fillVoicePickers();
      });
      use.disabled = v.id === active;
      row.append(use);
      // Only a voice with a preview clip offers one: a cloned voice has none.
      if (v.preview) {
        row.append(button('preview', async () => {
          const buf = await call('voice_preview', {id: v.id, lang: I18n.language});
          Q.playBytes($('pending-audio'), buf);
        }));
      }
      row.append(button('tryIt', () => call('try_voice', {id: v.id, text: $('text').value.trim() || t('sample')})));
      if (!v.builtin) {
        row.append(button('rename', () => renameVoice(v, row)),
          button('delete', async () => {
            if (!window.confirm(t('confirmDeleteVoice', {name: v.name}))) return;
            await call('delete_voice', {id: v.id});
            await Q.loadInfo();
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
      Q.fillVoicePickers();
    }), button('cancel', () => form.remove()));
    row.append(form);
    input.focus();
  }
  function showReport(report) {
    if (!report) return;
    state.recordingReport = report;
    $('report').hidden = false;
    say($('report-summary'), 'reportSummary', {secs: Q.I18n.decimal(report.duration_secs, 1),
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
    state.recordingReport = null;
    // The passage to read is shown while the microphone is on, scrolled into view with the
    // Stop button above it.
    $('passage').hidden = false;
    $('rec-stop').scrollIntoView({block: 'nearest'});
    $('passage').scrollIntoView({block: 'nearest'});
  });
  on($('rec-stop'), 'click', async () => {
    try {
      showReport(await call('stop_recording'));
    } finally {
      $('rec-start').disabled = false;
      $('rec-stop').disabled = true;
      $('passage').hidden = true;
      $('mic-level').value = 0;
    }
  });
  on($('rec-import'), 'click', async () => showReport(await call('import_recording')));
  function onMicLevel(m) {
    $('mic-level').value = Number(m.level) || 0;
    $('mic-secs').textContent = t('secsShort', {n: Q.I18n.decimal(m.secs, 1)});
  }
  on($('create-voice'), 'click', async () => {
    const consent = document.querySelector('input[name="consent"]:checked');
    if (!consent) { toast(t('consentNeeded'), 'error'); return; }
    const name = $('voice-name').value.trim();
    if (!name) { toast(t('nameNeeded'), 'error'); $('voice-name').focus(); return; }
    // A recording the report rates bad makes a poor voice: the user decides with the reasons shown.
    const bad = ((state.recordingReport || {}).checks || []).filter((c) => c.level === 'bad');
    if (bad.length && !window.confirm(t('confirmBadRecording', {problems: bad.map((c) => c.message).join('\n')}))) return;
    const meta = await call('create_voice', {name, transcript: $('voice-transcript').value, consent: consent.value});
    toast(['voiceMade', {name: meta.name}]);
    $('voice-name').value = '';
    $('voice-transcript').value = '';
    consent.checked = false;
    $('report').hidden = true;
    state.recordingReport = null;
    await Q.loadInfo();
  });
  on($('check-clip'), 'click', async () => {
    const c = await call('check_clip');
    if (!c) return;
    const out = $('check-result');
    out.replaceChildren(el('strong', {text: c.name}), document.createTextNode(' — '),
      say(el('span'), c.watermark ? 'clipMarked' : 'clipNotMarked', {pct: Math.round(c.share * 100)}),
      document.createTextNode(' '),
      say(el('span'), c.labelled ? 'clipLabelled' : 'clipNotLabelled'));
    out.dataset.watermark = String(c.watermark);
  });

  Q.events['mic-level'] = onMicLevel;
  Q.screens.voices = {fill: renderVoices, relabel: renderVoices, render: renderVoices};
})();
