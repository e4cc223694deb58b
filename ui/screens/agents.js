// The Agents screen: speaking for coding agents on or off, how they reply, each agent's link and
// voice, quiet hours, and the speech service's details with its key.
(() => {
  'use strict';
  const Q = window.Quenlo;
  const {t, $, state, el, button, toast, call, on} = Q;

  const AGENTS = ['claude', 'codex', 'claude_app', 'cursor', 'hermes'];
  // The record's keys use "_", the connect commands name the agents with "-".
  const commandName = (a) => a.replace('_', '-');
  const AGENT_NAMES = {claude: 'Claude Code', codex: 'Codex', claude_app: 'Claude', cursor: 'Cursor', hermes: 'Hermes'};

  function linkText(link, installed) {
    if (installed === false) return t('notInstalled');
    if (!link) return t('notConnected');
    const parts = [];
    if (link.replies) parts.push(t('linkReplies'));
    if (link.alerts) parts.push(t('linkAlerts'));
    if (link.tool) parts.push(t('linkTool'));
    return parts.length ? t('connectedWith', {what: Q.I18n.list(parts)}) : t('notConnected');
  }
  // A connect or disconnect can change the program's state on the way even when it fails (a
  // connect turns the speech service on first): whatever the answer, the screen is drawn again
  // from the program's record.
  async function thenReload(work) {
    try { await work(); } finally { await Q.loadInfo(); }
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
        ? button('remove', () => thenReload(async () => {
          // A file that could not be changed is named in the answer.
          const msg = await call('disconnect_agent', {name: commandName(a)});
          if (msg) toast(msg);
        }), {class: 'danger'})
        : button('connect', () => thenReload(async () => {
          const msg = await call('connect_agent', {name: commandName(a)});
          if (msg) toast(msg);
        }));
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
    const running = d.running ? 'running' : 'stopped';
    $('d-running').dataset.i18n = running;
    $('d-running').textContent = t(running);
    $('d-url').textContent = d.api_url;
    // Without the companion beside the program the line says how to get it.
    if (d.say_path) { delete $('d-say').dataset.i18n; $('d-say').textContent = d.say_path; }
    else { $('d-say').dataset.i18n = 'companionMissing'; $('d-say').textContent = t('companionMissing'); }
    $('d-mcp').textContent = d.mcp_json;
    agentKey = d.key;
    $('d-key').textContent = '••••••••';
    $('d-show-key').dataset.i18n = 'showKey';
    $('d-show-key').textContent = t('showKey');
  });
  $('d-show-key').addEventListener('click', () => {
    const shown = $('d-key').textContent === agentKey;
    $('d-key').textContent = shown ? '••••••••' : agentKey;
    $('d-show-key').dataset.i18n = shown ? 'showKey' : 'hideKey';
    $('d-show-key').textContent = t(shown ? 'showKey' : 'hideKey');
  });

  Q.screens.agents = {fill: renderAgents, relabel: renderAgents};
})();
