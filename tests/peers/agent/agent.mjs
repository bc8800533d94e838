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
  app.onRequest(acp.methods.agent.session.new, (cx) => (s.new ? s.new(cx.params) : { sessionId: `new-${++sessions}`, ...options }));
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
    if (s.crash_turn) { process.stderr.write('lost the model mid-turn\n'); setTimeout(() => process.exit(3), 20); return new Promise(() => {}); }
    await cx.client.notify(acp.methods.client.session.update, {
      sessionId: cx.params.sessionId, update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'hello' } } });
    return { stopReason: 'end_turn' };
  });
  app.onRequest(acp.methods.agent.session.setConfigOption, (cx) => ({ configOptions: [{ ...options.configOptions[0], currentValue: cx.params.value }] }));
  app.onNotification(acp.methods.agent.session.cancel, () => {});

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
