// ACP agents on the published SDK, one per scenario, for the agent launch and session tests.
//   node agent.mjs <scenario>
// The SDK parses every request against the protocol's schema before a handler sees it (a message
// that does not fit is answered with -32602). Every line received is appended to the file named
// by ACP_PEER_RECORD, so a test can check exactly what was sent.
import fs from 'node:fs';
import { Readable, Writable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk/unstable';

const scenario = process.argv[2] ?? 'plain';
const record = process.env.ACP_PEER_RECORD;

const notFound = (m) => new acp.RequestError(-32601, 'Method not found', { method: m });
const SCENARIOS = {
  // No reopen methods, no fork, no close.
  plain: { caps: {} },
  // session/load only.
  load: { caps: { loadSession: true } },
  // resume and load, fork and close.
  full: { caps: { loadSession: true, sessionCapabilities: { resume: {}, fork: {}, close: {} } } },
  // Both reopen methods advertised, load answers method not found.
  load_missing: { caps: { loadSession: true, sessionCapabilities: { resume: {} } }, load: () => { throw notFound('session/load'); } },
  // The saved session is unknown.
  resume_gone: {
    caps: { loadSession: true, sessionCapabilities: { resume: {} } },
    resume: () => { throw new acp.RequestError(-32002, 'Resource not found', { uri: 'x' }); },
  },
  // The rollout message, for the saved id or for another one.
  rollout: {
    caps: { sessionCapabilities: { resume: {} } },
    resume: (p) => { throw new acp.RequestError(-32603, 'Internal error', { details: 'no rollout found for thread id ' + (process.env.ACP_PEER_ROLLOUT_ID ?? p.sessionId) }); },
  },
  // Sign-in needed before any session.
  auth: {
    caps: {},
    auth: [{ id: 'browser', name: 'Browser', description: 'Sign in with the browser' }, { id: 'key', name: 'API key' }],
    new: () => { throw new acp.RequestError(-32000, 'Authentication required'); },
  },
  // Sign-in over the protocol: "browser" prints its page on stderr and asks the client for a file
  // (which a sign-in connection refuses), "gemini-api-key" takes the key "good-key" from _meta;
  // a session opens only once signed in. What authenticate saw goes to ACP_PEER_RESULTS.
  sign_in: {
    caps: {},
    auth: [{ id: 'browser', name: 'Browser', description: 'Sign in with the browser' },
           { id: 'gemini-api-key', name: 'Gemini API key' },
           { id: 'tui', name: 'Terminal', type: 'terminal' },
           { id: 'setup', name: 'Setup', _meta: { 'terminal-auth': { command: 'x' } } }],
    sign_in: true,
  },
  // session/new answers without a session id.
  empty_id: { caps: {}, new: () => ({ sessionId: '' }) },
  // Never answers initialize.
  silent: { silent: true },
  // Prints a line on stderr and exits with 3 before answering.
  crash_start: { crash_start: true },
  // Exits with 3 after printing, once the session is open and a prompt arrives.
  crash_turn: { caps: {}, crash_turn: true },
  // One line longer than the message limit.
  oversized: { oversized: true },
  // close advertised, never answered.
  close_silent: { caps: { sessionCapabilities: { close: {} } }, close: () => new Promise(() => {}) },
  // Fork answers: a new id, the same id, an empty id, an error.
  fork_same: { caps: { loadSession: true, sessionCapabilities: { fork: {} } }, fork: (p) => ({ sessionId: p.sessionId }) },
  fork_empty: { caps: { loadSession: true, sessionCapabilities: { fork: {} } }, fork: () => ({ sessionId: '' }) },
  // A prompt "traffic" sends every update kind and the extension notifications, then asks for a
  // permission, files, terminals and a relay answer; what each request gave is written as JSON to
  // ACP_PEER_RESULTS.
  traffic: { caps: {}, traffic: true },
  // Turns by their text: "hold" runs (with a tool call) until cancelled, "ask" asks for a
  // permission and says which option was chosen, anything else is answered "heard: <text>".
  turns: { caps: { loadSession: true, sessionCapabilities: { fork: {} } }, turns: true },
  fork_error: { caps: { loadSession: true, sessionCapabilities: { fork: {} } }, fork: () => { throw new acp.RequestError(-32603, 'Internal error', 'no history'); } },
};
const s = SCENARIOS[scenario];
if (!s) { process.stderr.write(`unknown scenario ${scenario}\n`); process.exit(2); }

if (s.crash_start) {
  process.stderr.write('the model server refused us\n');
  setTimeout(() => process.exit(3), 50);
} else if (s.oversized) {
  process.stdout.write('{"jsonrpc":"2.0","method":"x","params":"' + 'a'.repeat(33 * 1024 * 1024) + '"}\n');
  setInterval(() => {}, 1000);
} else {
  const options = {
    configOptions: [{ id: 'effort', name: 'Effort', type: 'select', category: 'thought_level', currentValue: 'low',
                      options: [{ value: 'low', name: 'Low' }, { value: 'high', name: 'High' }] }],
    modes: { currentModeId: 'ask', availableModes: [{ id: 'ask', name: 'Ask' }, { id: 'code', name: 'Code' }] },
  };
  let sessions = 0;
  const app = acp.agent({ name: 'olva-test-agent' });
  app.onRequest(acp.methods.agent.initialize, () => {
    if (s.silent) return new Promise(() => {});
    return { protocolVersion: 1, agentCapabilities: s.caps, authMethods: s.auth ?? [] };
  });
  let authed = false;
  app.onRequest(acp.methods.agent.authenticate, async (cx) => {
    const seen = { methodId: cx.params.methodId, key: cx.params._meta?.['api-key'] ?? null };
    if (cx.params.methodId === 'browser') {
      process.stderr.write('Opening <https://auth.example/login?redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&state=s1> now\n');
      try { await cx.client.request(acp.methods.client.fs.readTextFile, { sessionId: 'none', path: '/etc/hostname' }); seen.read = 'answered'; }
      catch (e) { seen.read = { code: e.code, message: e.message }; }
    } else if (seen.key !== 'good-key') {
      throw new acp.RequestError(-32000, 'Authentication required');
    }
    authed = true;
    if (process.env.ACP_PEER_RESULTS) fs.writeFileSync(process.env.ACP_PEER_RESULTS, JSON.stringify(seen));
    return {};
  });
  app.onRequest(acp.methods.agent.session.new, (cx) => {
    if (s.sign_in && !authed) throw new acp.RequestError(-32000, 'Authentication required');
    return s.new ? s.new(cx.params) : { sessionId: `new-${++sessions}`, ...options };
  });
  const replay = async (cx) => {
    // What a reopened session replays before it answers.
    await cx.client.notify(acp.methods.client.session.update, {
      sessionId: cx.params.sessionId, update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'earlier answer' } } });
    await cx.client.notify(acp.methods.client.session.update, {
      sessionId: cx.params.sessionId, update: { sessionUpdate: 'current_mode_update', currentModeId: 'code' } });
  };
  app.onRequest(acp.methods.agent.session.load, async (cx) => { if (s.load) return s.load(cx.params); await replay(cx); return options; });
  app.onRequest(acp.methods.agent.session.resume, async (cx) => { if (s.resume) return s.resume(cx.params); await replay(cx); return options; });
  app.onRequest(acp.methods.agent.session.fork, (cx) => (s.fork ? s.fork(cx.params) : { sessionId: 'forked-' + cx.params.sessionId }));
  app.onRequest(acp.methods.agent.session.close, (cx) => (s.close ? s.close(cx.params) : {}));
  app.onRequest(acp.methods.agent.session.prompt, async (cx) => {
    if (s.traffic) return traffic(cx);
    if (s.turns) return turn(cx);
    if (s.crash_turn) { process.stderr.write('lost the model mid-turn\n'); setTimeout(() => process.exit(3), 20); return new Promise(() => {}); }
    await cx.client.notify(acp.methods.client.session.update, {
      sessionId: cx.params.sessionId, update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'hello' } } });
    return { stopReason: 'end_turn' };
  });
  app.onRequest(acp.methods.agent.session.setConfigOption, (cx) => ({ configOptions: [{ ...options.configOptions[0], currentValue: cx.params.value }] }));
  let cancelled = () => {};
  app.onNotification(acp.methods.agent.session.cancel, () => cancelled());
  async function turn(cx) {
    const sessionId = cx.params.sessionId;
    const update = (u) => cx.client.notify(acp.methods.client.session.update, { sessionId, update: u });
    const text = cx.params.prompt.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
    if (text.endsWith('hold')) {
      await update({ sessionUpdate: 'tool_call', toolCallId: 'hold-1', title: 'Wait', kind: 'execute', status: 'in_progress' });
      await new Promise((resolve) => { cancelled = resolve; });
      return { stopReason: 'cancelled' };
    }
    if (text.endsWith('ask')) {
      const answer = await cx.client.request(acp.methods.client.session.requestPermission, {
        sessionId, toolCall: { toolCallId: 'ask-1', title: 'Write a file', kind: 'edit' },
        options: [{ optionId: 'yes', name: 'Allow', kind: 'allow_once' }, { optionId: 'no', name: 'Reject', kind: 'reject_once' }] });
      const chosen = answer.outcome.outcome === 'selected' ? answer.outcome.optionId : 'cancelled';
      await update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'chose ' + chosen } });
      return { stopReason: 'end_turn' };
    }
    await update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'heard: ' + text.split('\n').pop() } });
    return { stopReason: 'end_turn' };
  }
  app.onRequest('_session/async_task/stop', (p) => p, (cx) => ({ stopped: cx.params.asyncTaskId === 'bg-stoppable' }));
  app.onRequest(acp.methods.agent.session.setMode, () => ({}));

  async function traffic(cx) {
    const sessionId = cx.params.sessionId;
    const dir = process.env.ACP_PEER_DIR;
    const update = (u) => cx.client.notify(acp.methods.client.session.update, { sessionId, update: u });
    const results = {};
    const attempt = async (name, f) => {
      try { results[name] = { ok: await f() }; } catch (e) { results[name] = { error: { code: e.code, message: e.message, data: e.data } }; }
    };
    await update({ sessionUpdate: 'user_message_chunk', content: { type: 'text', text: 'from the agent' } });
    await update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'hello' } });
    await update({ sessionUpdate: 'agent_message_chunk', content: { type: 'image', mimeType: 'image/png', data: 'iVBORw0KGgo=' } });
    await update({ sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: 'thinking' } });
    await update({ sessionUpdate: 'tool_call', toolCallId: 't1', title: 'Run the build', kind: 'execute', status: 'pending',
                   _meta: { terminal_output: { terminal_id: 'own-1', data: 'compiling' } } });
    await update({ sessionUpdate: 'tool_call_update', toolCallId: 't1', title: '', status: 'in_progress' });
    await update({ sessionUpdate: 'plan', entries: [{ content: 'build', status: 'in_progress', priority: 'high' }] });
    await update({ sessionUpdate: 'available_commands_update', availableCommands: [{ name: 'review', description: 'Review the change' }] });
    await update({ sessionUpdate: 'current_mode_update', currentModeId: 'code' });
    await update({ sessionUpdate: 'config_option_update', configOptions: [{ ...options.configOptions[0], currentValue: 'high' }] });
    await update({ sessionUpdate: 'session_info_update', title: 'Traffic' });
    await update({ sessionUpdate: 'usage_update', used: 1500, size: 200000 });
    // Kinds the protocol does not define, and the Claude adapter's notification, go out untyped.
    await cx.client.notify('session/update', { sessionId, update: { sessionUpdate: 'async_task_spawned', asyncTaskId: 'bg-1', toolCallId: 't1', name: 'watch' } });
    await cx.client.notify('_claude/sdkMessage', { sessionId, message: { subtype: 'session_state_changed', state: 'idle' } });
    await attempt('permission', () => cx.client.request(acp.methods.client.session.requestPermission, {
      sessionId, toolCall: { toolCallId: 't1' },
      options: [{ optionId: 'no', name: 'Reject', kind: 'reject_once' }, { optionId: 'yes', name: 'Allow', kind: 'allow_once' }] }));
    await attempt('write', () => cx.client.request(acp.methods.client.fs.writeTextFile, { sessionId, path: `${dir}/sub/new.txt`, content: 'a\r\nb\r\nc' }));
    await attempt('read', () => cx.client.request(acp.methods.client.fs.readTextFile, { sessionId, path: `${dir}/sub/new.txt`, line: 2, limit: 1 }));
    await attempt('read_relative', () => cx.client.request(acp.methods.client.fs.readTextFile, { sessionId, path: 'sub/new.txt' }));
    await attempt('read_missing', () => cx.client.request(acp.methods.client.fs.readTextFile, { sessionId, path: `${dir}/none.txt` }));
    const term = acp.methods.client.terminal;
    // A command whose grandchild would outlive it: killed with its group.
    await attempt('create', () => cx.client.request(term.create, { sessionId, command: 'sh',
      args: ['-c', `sleep 300 & echo $! > ${dir}/grandchild1; echo "conv=$OLVA_CONVERSATION"; wait`],
      env: [{ name: 'OLVA_CONVERSATION', value: 'agent-says' }] }));
    const id1 = results.create.ok?.terminalId;
    for (let i = 0; i < 100; i++) {
      const out = await cx.client.request(term.output, { sessionId, terminalId: id1 });
      results.output_running = out;
      if (out.output.includes('conv=')) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    await attempt('kill', () => cx.client.request(term.kill, { sessionId, terminalId: id1 }));
    await attempt('wait_killed', () => cx.client.request(term.waitForExit, { sessionId, terminalId: id1 }));
    await attempt('release1', () => cx.client.request(term.release, { sessionId, terminalId: id1 }));
    await attempt('output_released', () => cx.client.request(term.output, { sessionId, terminalId: id1 }));
    // A command that ends at once, leaving its grandchild: released, the grandchild goes too.
    await attempt('create2', () => cx.client.request(term.create, { sessionId, command: 'sh',
      args: ['-c', `sleep 300 & echo $! > ${dir}/grandchild2; printf 'x%.0s' 1 2 3 4 5 6 7 8 9 10; exit 3`], outputByteLimit: 4 }));
    const id2 = results.create2.ok?.terminalId;
    await attempt('wait2', () => cx.client.request(term.waitForExit, { sessionId, terminalId: id2 }));
    await attempt('output2', () => cx.client.request(term.output, { sessionId, terminalId: id2 }));
    await attempt('release2', () => cx.client.request(term.release, { sessionId, terminalId: id2 }));
    await attempt('create_missing', () => cx.client.request(term.create, { sessionId, command: `${dir}/no-such-program` }));
    await attempt('relay', () => cx.client.request('_olva/relay', { command: 'pane-rename', args: ['Build'], stdin: null }));
    await attempt('relay_refused', () => cx.client.request('_olva/relay', { command: 'pane-rename', args: ['--allow'] }));
    fs.writeFileSync(process.env.ACP_PEER_RESULTS, JSON.stringify(results));
    return { stopReason: 'end_turn' };
  }

  // Standard input, recorded line by line on its way to the SDK.
  const input = new ReadableStream({
    start(controller) {
      process.stdin.on('data', (chunk) => {
        if (record) fs.appendFileSync(record, chunk);
        controller.enqueue(new Uint8Array(chunk));
      });
      process.stdin.on('end', () => controller.close());
    },
  });
  const conn = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), input));
  await conn.closed;
}
