// End to end: the SDK's MCP client spawns `olva --mcp-bridge SOCK`, which relays to the tool
// server of a real pane server (`olva-pane-fixture serve`) and of an agent tools endpoint
// (`olva-pane-fixture tools`). A connection to the tools endpoint that does not start with
// "olva-tools" is closed without an answer.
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
}, 40000);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'olva-tools-'));
const servers = [];

async function startFixture(mode, sock) {
  const child = spawn(fixture, [mode, sock], { stdio: ['ignore', 'ignore', 'inherit'] });
  servers.push(child);
  for (let i = 0; i < 200; i++) {
    if (fs.existsSync(sock)) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`${mode} server never claimed ${sock}`);
}

async function talk(sock) {
  const transport = new StdioClientTransport({ command: olva, args: ['--mcp-bridge', sock], stderr: 'pipe' });
  let relayErr = '';
  const client = new Client({ name: 'olva-pane-tools-test', version: '1.0.0' });
  await client.connect(transport);
  transport.stderr?.on('data', (d) => (relayErr += d));
  const child = transport._process;

  assert.equal(client.getServerVersion()?.name, 'olva');
  assert.deepEqual(await client.ping(), {});
  const listed = await client.listTools();
  assert.deepEqual(listed.tools, []);
  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), /Unknown tool: no_such_tool/);

  await client.close();
  if (child && child.exitCode === null) await new Promise((r) => child.once('close', r));
  assert.equal(child?.exitCode, 0, `relay status ${child?.exitCode}; stderr: ${relayErr}`);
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

try {
  const pane = path.join(dir, 'pane.sock');
  await startFixture('serve', pane);
  await talk(pane);

  const tools = path.join(dir, 'tools.sock');
  await startFixture('tools', tools);
  await talk(tools);
  assert.equal(await firstLineOtherThanTools(tools), '');
  // The endpoint goes on serving after such a connection.
  await talk(tools);
  console.log('ok: the tool server answers a real MCP client on a pane endpoint and on the tools endpoint');
} finally {
  clearTimeout(limit);
  for (const s of servers) s.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
}
