// A stand-in for the pane's tool endpoint: a Unix socket server that takes a tool-client connection
// ("olva-tools" first, "olva-tools-end" last) and answers MCP `initialize` and `tools/list`, one
// JSON-RPC message per line. It records what it received for the test to check.
import net from 'node:net';

export const TOOLS = [
  {
    name: 'open_browser',
    description: 'Open a browser pane at a URL',
    inputSchema: { type: 'object', properties: { url: { type: 'string' } }, required: ['url'] },
  },
  { name: 'read_screen', description: "Read the viewer's screen", inputSchema: { type: 'object', properties: {} } },
];

export function startToolServer(socketPath) {
  const record = { raw: '', greeted: false, ended: false, methods: [] };
  const server = net.createServer((conn) => {
    let pending = '';
    const answer = (msg) => conn.write(JSON.stringify(msg) + '\n');
    conn.on('data', (chunk) => {
      record.raw += chunk.toString('utf8');
      pending += chunk.toString('utf8');
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        if (!record.greeted) {
          if (line !== 'olva-tools') throw new Error(`first line was ${JSON.stringify(line)}`);
          record.greeted = true;
          continue;
        }
        if (line === 'olva-tools-end') {
          record.ended = true;
          conn.end();
          return;
        }
        if (line.trim() === '') continue;
        const msg = JSON.parse(line);
        record.methods.push(msg.method);
        if (msg.id === undefined) continue;
        if (msg.method === 'initialize') {
          answer({
            jsonrpc: '2.0',
            id: msg.id,
            result: {
              protocolVersion: msg.params.protocolVersion,
              capabilities: { tools: {} },
              serverInfo: { name: 'olva-test-tools', version: '1.0.0' },
            },
          });
        } else if (msg.method === 'tools/list') {
          answer({ jsonrpc: '2.0', id: msg.id, result: { tools: TOOLS } });
        } else {
          answer({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } });
        }
      }
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(socketPath, () => resolve({ server, record }));
  });
}
