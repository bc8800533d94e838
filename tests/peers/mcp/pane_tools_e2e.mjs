// End to end: the SDK's MCP client spawns `olva --mcp-bridge SOCK`, which relays to the tool
// server of a real pane server (`olva-pane-fixture serve`) and of an agent tools endpoint
// (`olva-pane-fixture tools`). A connection to the tools endpoint that does not start with
// "olva-tools" is closed without an answer. A browser pane with one attached renderer (played here
// over the pane protocol) answers browser_tabs and a snapshot; a chat pane answers olva_connect in
// its own words; an over-long request ends the connection.
// Usage: node pane_tools_e2e.mjs <path to olva> <path to olva-pane-fixture>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [olva, fixture] = process.argv.slice(2);
if (!olva || !fixture) {
  console.error('usage: node pane_tools_e2e.mjs <olva> <olva-pane-fixture>');
  process.exit(2);
}
const limit = setTimeout(() => {
  console.error('timed out');
  process.exit(1);
}, 50000);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'olva-tools-'));
const panes = path.join(dir, 'panes');
const config = path.join(dir, 'config');
fs.mkdirSync(path.join(config, 'olva'), { recursive: true, mode: 0o700 });
const servers = [];

const BASE_TOOLS = ['browser_tabs', 'browser_open', 'olva_login', 'olva_connect', 'browser_app_show',
  'browser_app_read', 'olva_context', 'olva_machines', 'olva_open'];
const ACTION_TOOLS = ['snapshot', 'screenshot', 'navigate', 'click', 'fill', 'select', 'submit', 'scroll',
  'back', 'forward', 'reload'].map((a) => `browser_${a}`);

function setAutomation(on) {
  fs.writeFileSync(path.join(config, 'olva', 'config.toml'), `[tools]\nbrowser_automation = ${on}\n`);
}

async function startFixture(args, sock, session = 'e2e') {
  const env = { ...process.env, OLVA_PANES: panes, OLVA_WEXEL_SESSION: session, XDG_CONFIG_HOME: config };
  const child = spawn(fixture, [...args.slice(0, 1), sock, ...args.slice(1)], { stdio: ['ignore', 'ignore', 'inherit'], env });
  servers.push(child);
  for (let i = 0; i < 200; i++) {
    if (fs.existsSync(sock)) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`${args[0]} server never claimed ${sock}`);
}

async function connect(sock) {
  const transport = new StdioClientTransport({ command: olva, args: ['--mcp-bridge', sock], stderr: 'pipe' });
  const client = new Client({ name: 'olva-pane-tools-test', version: '1.0.0' });
  await client.connect(transport);
  const relay = { err: '', child: transport._process };
  transport.stderr?.on('data', (d) => (relay.err += d));
  return { client, relay };
}

async function close({ client, relay }) {
  await client.close();
  if (relay.child && relay.child.exitCode === null) await new Promise((r) => relay.child.once('close', r));
  assert.equal(relay.child?.exitCode, 0, `relay status ${relay.child?.exitCode}; stderr: ${relay.err}`);
}

const textOf = (result) => result.content[0].text;

async function talk(sock, expectedTools) {
  const session = await connect(sock);
  const { client } = session;
  assert.equal(client.getServerVersion()?.name, 'olva-browser');
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.deepEqual(await client.ping(), {});
  const listed = await client.listTools();
  assert.deepEqual(listed.tools.map((t) => t.name), expectedTools);
  const missing = await client.callTool({ name: 'no_such_tool', arguments: {} });
  assert.equal(missing.isError, true);
  assert.equal(textOf(missing), 'Olva has no tool named no_such_tool.');
  await close(session);
}

function firstLineOtherThanTools(sock) {
  return new Promise((resolve, reject) => {
    const conn = net.createConnection(sock, () => conn.write('hello\n'));
    let got = '';
    conn.on('data', (d) => (got += d));
    conn.on('error', reject);
    conn.on('close', () => resolve(got));
  });
}

/// A renderer of a browser pane: attaches over the pane protocol and answers every action with a
/// page naming the action and who asked.
async function attachRenderer(sock) {
  const conn = net.createConnection(sock);
  await new Promise((r, j) => { conn.once('connect', r); conn.once('error', j); });
  const seen = [];
  let buffer = '';
  let attached;
  const ready = new Promise((r) => (attached = r));
  conn.on('data', (d) => {
    buffer += d;
    let at;
    while ((at = buffer.indexOf('\n')) >= 0) {
      const line = JSON.parse(buffer.slice(0, at));
      buffer = buffer.slice(at + 1);
      const message = line.message;
      if (line.type !== 'browser_control' || !message) continue;
      if (message.kind === 'ready') attached();
      if (message.kind === 'execute') {
        seen.push(message.action);
        const output = message.action.action === 'screenshot'
          ? { kind: 'image', data: 'aGk=', mime: 'image/png' }
          : { kind: 'page', json: JSON.stringify({ did: message.action.action }) };
        conn.write(JSON.stringify({ type: 'browser_control', request: { kind: 'complete', id: message.id, output } }) + '\n');
      }
    }
  });
  conn.write(JSON.stringify({ type: 'browser_control',
    request: { kind: 'attach', renderer: { id: 'view-1', name: 'Window', identity: null } } }) + '\n');
  await ready;
  return { conn, seen };
}

/// One request line on a connection of its own and the pane's answer line.
function askPane(sock, request) {
  return new Promise((resolve, reject) => {
    const conn = net.createConnection(sock, () => conn.write(JSON.stringify(request) + '\n'));
    let got = '';
    conn.on('data', (d) => {
      got += d;
      const at = got.indexOf('\n');
      if (at >= 0) {
        conn.destroy();
        resolve(JSON.parse(got.slice(0, at)));
      }
    });
    conn.on('error', reject);
  });
}

try {
  setAutomation(false);
  const filesPane = path.join(dir, 'pane.sock');
  await startFixture(['serve'], filesPane);
  await talk(filesPane, BASE_TOOLS);

  const tools = path.join(dir, 'tools.sock');
  await startFixture(['tools'], tools);
  await talk(tools, BASE_TOOLS);
  assert.equal(await firstLineOtherThanTools(tools), '');
  // The endpoint goes on serving after such a connection.
  await talk(tools, BASE_TOOLS);

  // Without a conversation: the sign-in link works, the conversation tools refuse.
  const nowhere = path.join(dir, 'nowhere.sock');
  await startFixture(['tools', '-'], nowhere);
  {
    const session = await connect(nowhere);
    const login = await session.client.callTool({ name: 'olva_login',
      arguments: { url: 'https://app.example/login?redirect_uri=http%3A%2F%2F127.0.0.1%3A8976%2Fcb&state=abc' } });
    assert.equal(login.isError, undefined);
    assert.match(textOf(login), /^Present this link to the user: \[Connect\]\(olva-login:\/\/open\?url=https%3A%2F%2Fapp\.example/);
    for (const name of ['olva_context', 'olva_connect', 'olva_open']) {
      const refused = await session.client.callTool({ name, arguments: { connection: 'google' } });
      assert.equal(refused.isError, true);
      assert.equal(textOf(refused), 'Use this tool from a Olva conversation');
    }
    const open = await session.client.callTool({ name: 'browser_open', arguments: { url: 'example.com' } });
    assert.equal(textOf(open), 'Open a browser pane in Olva first; this agent is not inside a pane');
    const off = await session.client.callTool({ name: 'browser_snapshot', arguments: {} });
    assert.equal(off.isError, true);
    assert.match(textOf(off), /^Tool browser_snapshot is not enabled\. Browser automation is off by default\./);
    await close(session);
  }

  // In a conversation: the chat pane answers the connection request in its own words.
  const chat = path.join(panes, 'chat', 'fixture-pane.sock');
  fs.mkdirSync(path.dirname(chat), { recursive: true, mode: 0o700 });
  await startFixture(['serve', 'chat'], chat, 'chat');
  {
    const session = await connect(chat);
    const asked = await session.client.callTool({ name: 'olva_connect', arguments: { connection: 'google' } });
    assert.equal(asked.isError, true);
    assert.equal(textOf(asked), "This chat's conversation is not served by this program");
    const context = await session.client.callTool({ name: 'olva_context', arguments: {} });
    // No desktop window shows the conversation: this process answers, with nothing on view.
    const viewer = JSON.parse(textOf(context));
    assert.equal(viewer.viewing, null);
    assert.equal(viewer.account_error, "This machine's own sign-in: not signed in");
    assert.equal(viewer.conversation_pane, 'fixture-pane');
    const machines = await session.client.callTool({ name: 'olva_machines', arguments: { org: 'acme' } });
    assert.equal(machines.isError, true);
    assert.equal(textOf(machines), "This machine's own sign-in: not signed in");
    const noOrg = await session.client.callTool({ name: 'olva_machines', arguments: {} });
    assert.equal(textOf(noOrg), 'missing field `org`');
    const shown = await session.client.callTool({ name: 'olva_open', arguments: { interface: 'settings' } });
    assert.equal(shown.isError, true);
    assert.match(textOf(shown), /^Only the Olva desktop app can show this/);
    // An over-long request ends the connection without an answer.
    await assert.rejects(session.client.callTool({ name: 'olva_login', arguments: { url: 'x'.repeat(1 << 20) } }));
    await session.client.close();
    if (session.relay.child && session.relay.child.exitCode === null)
      await new Promise((r) => session.relay.child.once('close', r));
  }

  // A browser pane with automation on: its tabs and a view action through a real renderer.
  setAutomation(true);
  const browser = path.join(panes, 'e2e', 'fixture-pane.sock');
  fs.mkdirSync(path.dirname(browser), { recursive: true, mode: 0o700 });
  await startFixture(['serve', 'browser'], browser);
  const renderer = await attachRenderer(browser);
  {
    const session = await connect(browser);
    const { client } = session;
    const listed = await client.listTools();
    assert.deepEqual(listed.tools.map((t) => t.name),
      [...BASE_TOOLS.slice(0, 6), ...ACTION_TOOLS, ...BASE_TOOLS.slice(6)]);
    const tabs = JSON.parse(textOf(await client.callTool({ name: 'browser_tabs', arguments: {} })));
    assert.deepEqual(tabs, { tabs: [{ pane: 'fixture-pane', url: 'about:blank', title: null,
      renderers: [{ id: 'view-1', name: 'Window', identity: null }] }] });
    const snapshot = await client.callTool({ name: 'browser_snapshot',
      arguments: { pane: 'fixture-pane', renderer: 'view-1', action: 'reload' } });
    assert.deepEqual(JSON.parse(textOf(snapshot)), { did: 'snapshot' });
    const shot = await client.callTool({ name: 'browser_screenshot', arguments: { pane: 'fixture-pane', renderer: 'view-1' } });
    assert.deepEqual(shot.content, [{ type: 'image', data: 'aGk=', mimeType: 'image/png' }]);
    const scrolled = await client.callTool({ name: 'browser_scroll',
      arguments: { pane: 'fixture-pane', renderer: 'view-1', x: 0, y: -400 } });
    assert.deepEqual(JSON.parse(textOf(scrolled)), { did: 'scroll' });
    const gone = await client.callTool({ name: 'browser_click', arguments: { pane: 'fixture-pane', renderer: 'view-2', reference: 'r1' } });
    assert.equal(textOf(gone), 'That view is not open. Inspect the available views again.');
    assert.deepEqual(renderer.seen, [{ action: 'snapshot' }, { action: 'screenshot' }, { action: 'scroll', x: 0, y: -400 }]);
    // browser_open shows the page in the content pane of this pane's tab (the fixture's stand-in
    // for the layout moves this very pane).
    const opened = await client.callTool({ name: 'browser_open', arguments: { url: 'example.com' } });
    assert.deepEqual(JSON.parse(textOf(opened)), { pane: 'fixture-pane', message: 'Opened. List tabs to find its mounted renderer.' });
    const moved = JSON.parse(textOf(await client.callTool({ name: 'browser_tabs', arguments: {} })));
    assert.equal(moved.tabs[0].url, 'https://example.com');
    const signIn = await client.callTool({ name: 'browser_open',
      arguments: { url: 'https://app.example/auth?redirect_uri=https%3A%2F%2Fapp.example%2Fcb' } });
    assert.match(textOf(signIn), /^Present this link to the user: \[Connect\]\(olva-login:\/\/open\?url=/);
    // A browser pane is no conversation: a panel shown from its own tools has no origin to name.
    const own = await client.callTool({ name: 'browser_app_show', arguments: { pane: 'fixture-pane', title: 'Pick', html: '<p>x</p>' } });
    assert.equal(own.isError, true);
    assert.equal(textOf(own), 'This panel request requires an agent conversation');
    await close(session);
  }

  // App panels from outside any conversation: shown in a named browser pane, submitted by the
  // pane's page (played here over the pane protocol) and read back after a cursor.
  {
    const session = await connect(nowhere);
    const { client } = session;
    const unplaced = await client.callTool({ name: 'browser_app_show', arguments: { title: 'Pick', html: '<p>x</p>' } });
    assert.equal(textOf(unplaced), 'Run this command inside a Olva pane, or use --pane with an existing browser pane');
    const tooLong = await client.callTool({ name: 'browser_app_show', arguments: { pane: 'fixture-pane', title: 'x'.repeat(201), html: '<p>x</p>' } });
    assert.equal(tooLong.isError, true);
    assert.equal(textOf(tooLong), 'An app panel needs a title of at most 200 bytes');
    const schema = { type: 'object', properties: { n: { type: 'integer', title: 'Count', default: 2 } }, required: ['n'] };
    const shown = JSON.parse(textOf(await client.callTool({ name: 'browser_app_show',
      arguments: { pane: 'fixture-pane', title: 'Pick', schema } })));
    assert.equal(shown.pane, 'fixture-pane');
    assert.match(shown.document, /^[0-9a-f]{32}$/);
    assert.deepEqual({ ...shown, document: undefined },
      { document: undefined, title: 'Pick', values: { n: 2 }, cursor: 0, missedEvents: false, events: [], pane: 'fixture-pane' });
    const submit = (values, id) => askPane(browser, { type: 'app_panel', request: { kind: 'submit',
      message: JSON.stringify({ document: shown.document, id, action: 'submit', values }) } });
    const wrong = await submit({ n: 'three' }, 's0');
    assert.deepEqual([wrong.type, wrong.message], ['error', 'Count: the value has the wrong type']);
    const taken = await submit({ n: 3 }, 's1');
    assert.equal(taken.type, 'app_panel');
    assert.equal((await submit({ n: 3 }, 's1')).panel.events.length, 1);
    const read = JSON.parse(textOf(await client.callTool({ name: 'browser_app_read', arguments: { pane: 'fixture-pane' } })));
    assert.deepEqual(read.values, { n: 3 });
    assert.equal(read.cursor, 1);
    assert.deepEqual(read.events, [{ sequence: 1, id: 's1', action: 'submit', values: { n: 3 } }]);
    const after = JSON.parse(textOf(await client.callTool({ name: 'browser_app_read', arguments: { pane: 'fixture-pane', after: 1 } })));
    assert.deepEqual(after.events, []);
    const tabs = JSON.parse(textOf(await client.callTool({ name: 'browser_tabs', arguments: {} })));
    assert.equal(tabs.tabs[0].url, `about:blank#olva-app-${shown.document}`);
    await close(session);
  }
  // The browser command's tool mode serves MCP on its own standard input and output; outside a
  // pane's terminal it acts for no pane.
  {
    const env = { ...process.env, OLVA_PANES: panes, OLVA_WEXEL_SESSION: 'e2e', XDG_CONFIG_HOME: config };
    delete env.WX_TERMINAL_ID;
    const transport = new StdioClientTransport({ command: olva, args: ['browser', '--mcp'], env, stderr: 'pipe' });
    const client = new Client({ name: 'olva-browser-command-test', version: '1.0.0' });
    await client.connect(transport);
    assert.equal(client.getServerVersion()?.name, 'olva-browser');
    const listed = await client.listTools();
    assert.deepEqual(listed.tools.map((t) => t.name), [...BASE_TOOLS.slice(0, 6), ...ACTION_TOOLS, ...BASE_TOOLS.slice(6)]);
    const tabs = JSON.parse(textOf(await client.callTool({ name: 'browser_tabs', arguments: {} })));
    assert.equal(tabs.tabs[0].pane, 'fixture-pane');
    const context = await client.callTool({ name: 'olva_context', arguments: {} });
    assert.equal(textOf(context), 'Use this tool from a Olva conversation');
    const child = transport._process;
    await client.close();
    if (child && child.exitCode === null) await new Promise((r) => child.once('close', r));
  }
  renderer.conn.destroy();
  console.log('ok: a real MCP client lists and calls the tools on pane endpoints and on the tools endpoint');
} finally {
  clearTimeout(limit);
  for (const s of servers) s.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
}
