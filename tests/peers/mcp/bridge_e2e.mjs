// End to end: a real MCP client (the SDK's Client over its stdio transport) spawns
// `olva --mcp-bridge SOCK`, which relays to the stand-in tool server behind SOCK.
// Usage: node bridge_e2e.mjs <path to olva>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startToolServer, TOOLS } from './tool_server.mjs';

const olva = process.argv[2];
if (!olva) {
  console.error('usage: node bridge_e2e.mjs <olva>');
  process.exit(2);
}

const limit = setTimeout(() => {
  console.error('timed out');
  process.exit(1);
}, 20000);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'olva-mcp-'));
const sock = path.join(dir, 'pane.sock');
try {
  const { server, record } = await startToolServer(sock);
  const transport = new StdioClientTransport({ command: olva, args: ['--mcp-bridge', sock], stderr: 'pipe' });
  let relayErr = '';
  const client = new Client({ name: 'olva-bridge-test', version: '1.0.0' });
  await client.connect(transport);
  transport.stderr?.on('data', (d) => (relayErr += d));
  const child = transport._process;

  assert.equal(client.getServerVersion()?.name, 'olva-test-tools');
  const listed = await client.listTools();
  assert.deepEqual(listed.tools.map((t) => t.name), TOOLS.map((t) => t.name));

  await client.close();
  // Closing the client ends the relay's input: the server gets the end marker and hangs up.
  if (child && child.exitCode === null) await new Promise((r) => child.once('close', r));
  assert.equal(child?.exitCode, 0, `relay status ${child?.exitCode}; stderr: ${relayErr}`);
  assert.ok(record.greeted, 'no greeting line');
  assert.ok(record.ended, 'no end marker');
  assert.ok(record.raw.startsWith('olva-tools\n'));
  assert.ok(record.raw.endsWith('\nolva-tools-end\n'));
  assert.deepEqual(record.methods, ['initialize', 'notifications/initialized', 'tools/list']);
  server.close();
  console.log('ok: initialize and tools/list through olva --mcp-bridge');
} finally {
  clearTimeout(limit);
  fs.rmSync(dir, { recursive: true, force: true });
}
