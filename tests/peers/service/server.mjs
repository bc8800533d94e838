// A stand-in for the account and organization service, for tests only.
//
// Listens on 127.0.0.1 (port 0 unless --port is given), over http, or over https with --tls-cert and
// --tls-key (and HTTP/2 as well with --http2). Prints one line {"port": N} on standard output once it accepts connections.
//
// Driven through standard input, one JSON command a line; each command is answered with one JSON
// line on standard output:
//   {"cmd":"route", "method":"GET", "path":"/v1/x", "status":200, "body":"...", "headers":{...},
//    "fault":{...}, "times":N}
//       answers the next N (default: every) requests to that path (query included when the route's
//       path has one) with that status and body. Faults:
//         {"delay_ms":N}            wait before the answer head
//         {"silence":true}          accept the request and never answer
//         {"cut_after":N}           announce the whole body, send N bytes, then drop the connection
//         {"chunks":[{"data":"..","delay_ms":N},...], "end":"close"|"cut"|"hang"}
//                                   stream the chunks, then end the body, drop the connection, or
//                                   keep it open without sending more
//   {"cmd":"requests"}    -> {"requests":[{method, path, http_version, authorization, content_type, body}, ...]}
//   {"cmd":"reset"}       forgets routes, requests and state
//   {"cmd":"keylog_append", "n":N}           appends N links to the global key log
//   {"cmd":"keylog_rewrite", "seq":S}        changes the commitment of link S and relinks the rest
//   {"cmd":"keylog_truncate", "seq":S}       drops every link after S
//   {"cmd":"notify", "line":"..."}           sends one raw line to every open notification stream
//   {"cmd":"stream_keepalive_ms", "ms":N}    keep-alive period of notification streams (0: none)
//   {"cmd":"stream_end", "how":"close"|"cut"} ends every open notification stream
//
// The account flows (sign-up, sign-in, step-up, wrappers, device codes, rotation) live in account.mjs.
// Endpoints with built-in behaviour (a route for the same path takes precedence):
//   GET  /health                                   200 "ok"
//   GET  /v1/whoami                                the signed-in account (bearer required)
//   GET  /v1/keylog                                the global key log, hash-linked with SHA-256
//   GET  /v1/accounts/<id>/keys                    an empty key history
//   GET  /v1/orgs/<org>/backup-storage             storage figures
//   GET  /v1/orgs/<org>/members                    a two-member directory
//   GET  /v1/account/notifications/stream?...      JSON lines: the opening cursor, then notifications
//   POST /v1/orgs/<org>/reminders                  a ReminderSent
//   POST /v1/device/start, /v1/device/poll         a device sign-in that is granted on the 2nd poll
//   GET  /redirect?to=<url>                        302 to that address
// Every bearer-protected endpoint answers 401 {"error":"..."} without a bearer token.

import http from 'node:http';
import https from 'node:https';
import http2 from 'node:http2';
import fs from 'node:fs';
import readline from 'node:readline';
import { sha256 } from '@noble/hashes/sha2.js';
import { accountControl, accountHandle, accountReset } from './account.mjs';

const args = process.argv.slice(2);
function arg(name) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
}

let routes = [];
let requests = [];
let state;
const streams = new Set();

function freshState() {
  return {
    links: [],
    cursor: 5,
    keepaliveMs: 0,
    polls: 0,
  };
}
state = freshState();

// ---- the global key log -----------------------------------------------------------------------

function be32(n) {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n, false);
  return b;
}
function be64(n) {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigInt64(0, BigInt(n), false);
  return b;
}
function concat(parts) {
  const len = parts.reduce((a, p) => a + p.length, 0);
  const out = new Uint8Array(len);
  let off = 0;
  for (const p of parts) {
    out.set(p, off);
    off += p.length;
  }
  return out;
}
function linkHash(link) {
  const parts = [
    new TextEncoder().encode('olva/v1/key-log'),
    be32(8), be64(link.seq),
    be32(link.commitment.length), link.commitment,
    be32(8), be64(link.at),
    be32(link.prev_hash.length), link.prev_hash,
  ];
  if (link.signature) parts.push(link.signature);
  return sha256(concat(parts));
}
function relink(from) {
  for (let i = from; i < state.links.length; i++) {
    state.links[i].prev_hash = i === 0 ? new Uint8Array(32) : linkHash(state.links[i - 1]);
  }
}
function keylogAppend(n) {
  for (let k = 0; k < n; k++) {
    const seq = state.links.length ? state.links[state.links.length - 1].seq + 1 : 1;
    const commitment = sha256(new TextEncoder().encode(`commitment ${seq}`));
    state.links.push({ seq, commitment, at: 1700000000000 + seq, signature: null,
                       prev_hash: new Uint8Array(32) });
    relink(state.links.length - 1);
  }
}
function keylogAnswer() {
  const links = state.links;
  const head = links.length ? linkHash(links[links.length - 1]) : new Uint8Array(32);
  return {
    seq: links.length ? links[links.length - 1].seq : 0,
    head: Array.from(head),
    entries: links.map((l) => ({
      seq: l.seq, commitment: Array.from(l.commitment), at: l.at,
      signature: l.signature ? Array.from(l.signature) : null, prev_hash: Array.from(l.prev_hash),
    })),
  };
}

// ---- answering --------------------------------------------------------------------------------

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}
function bearer(req) {
  const a = req.headers['authorization'];
  return a && a.startsWith('Bearer ') ? a.slice(7) : undefined;
}
function needBearer(req, res) {
  if (bearer(req)) return true;
  sendJson(res, 401, { error: 'sign in first: this endpoint needs a bearer token' });
  return false;
}

// The one organization the stand-in keeps; ids arrive percent-encoded.
function knownOrg(segment, res) {
  if (decodeURIComponent(segment) === 'org-1') return true;
  sendJson(res, 404, { error: 'no such organization' });
  return false;
}

function findRoute(method, url) {
  const pathOnly = url.split('?')[0];
  for (const r of routes) {
    if (r.method && r.method !== method) continue;
    const want = r.path.includes('?') ? url : pathOnly;
    if (r.path !== want) continue;
    if (r.times !== undefined) {
      if (r.times <= 0) continue;
      r.times -= 1;
    }
    return r;
  }
  return undefined;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function answerRoute(route, req, res) {
  const fault = route.fault || {};
  if (fault.silence) return; // keep the socket open; the client's limit ends it
  if (fault.delay_ms) await sleep(fault.delay_ms);
  const headers = { ...(route.headers || {}) };
  const body = Buffer.from(route.body ?? '', 'utf8');
  if (fault.chunks) {
    res.writeHead(route.status ?? 200, headers);
    for (const c of fault.chunks) {
      if (c.delay_ms) await sleep(c.delay_ms);
      if (res.destroyed) return;
      res.write(c.data);
    }
    if (fault.end === 'cut') res.socket.destroy();
    else if (fault.end === 'hang') { /* keep it open */ }
    else res.end();
    return;
  }
  if (fault.cut_after !== undefined) {
    headers['content-length'] = body.length;
    res.writeHead(route.status ?? 200, headers);
    res.write(body.subarray(0, fault.cut_after));
    setTimeout(() => res.socket.destroy(), 50);
    return;
  }
  headers['content-length'] = body.length;
  res.writeHead(route.status ?? 200, headers);
  res.end(body);
}

function openStream(req, res, url) {
  if (!needBearer(req, res)) return;
  const q = new URL(url, 'http://x').searchParams;
  const delivery = q.get('delivery');
  if (delivery !== 'Desktop' && delivery !== 'Mobile') {
    sendJson(res, 400, { error: 'delivery must be Desktop or Mobile' });
    return;
  }
  res.writeHead(200, { 'content-type': 'application/x-ndjson' });
  const since = q.get('since');
  res.write(JSON.stringify({ open: since !== null ? Number(since) : state.cursor }) + '\n');
  const s = { res, timer: null };
  if (state.keepaliveMs > 0) s.timer = setInterval(() => res.write('\n'), state.keepaliveMs);
  streams.add(s);
  res.on('close', () => {
    if (s.timer) clearInterval(s.timer);
    streams.delete(s);
  });
}

async function builtIn(req, res, url, body) {
  const path = url.split('?')[0];
  const m = req.method;
  let g;
  if (m === 'GET' && path === '/health') {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end('ok');
  } else if (m === 'GET' && path === '/redirect') {
    const to = new URL(url, 'http://x').searchParams.get('to');
    res.writeHead(302, { location: to, 'content-length': 0 });
    res.end();
  } else if (m === 'GET' && path === '/v1/whoami') {
    if (!needBearer(req, res)) return;
    sendJson(res, 200, {
      account_id: 'acct-1', email: 'ada@example.test', kind: 'human', email_verified: true,
      default_organization_finished: true, said_where_from: false, first_name: 'Ada',
      avatar_hash: null, last_name: 'Lovelace', ai_organization: null,
      organizations: [{ org_id: 'org-1', avatar_hash: null, member_id: 'mem-1', slug: 'analytical',
                        former_slugs: [], members: 2, admin: true, is_default: true }],
    });
  } else if (m === 'GET' && path === '/v1/keylog') {
    if (!needBearer(req, res)) return;
    sendJson(res, 200, keylogAnswer());
  } else if (m === 'GET' && (g = path.match(/^\/v1\/accounts\/([^/]+)\/keys$/))) {
    if (!needBearer(req, res)) return;
    sendJson(res, 200, { entries: [] });
  } else if (m === 'GET' && (g = path.match(/^\/v1\/orgs\/([^/]+)\/backup-storage$/))) {
    if (!needBearer(req, res)) return;
    if (!knownOrg(g[1], res)) return;
    sendJson(res, 200, { included_bytes: 1073741824, stored_bytes: 52428800, reserved_bytes: 0 });
  } else if (m === 'GET' && (g = path.match(/^\/v1\/orgs\/([^/]+)\/members$/))) {
    if (!needBearer(req, res)) return;
    if (!knownOrg(g[1], res)) return;
    sendJson(res, 200, {
      members: [
        { email: 'ada@example.test', active: true, member_id: 'mem-1', handle: 'ada', joined_at: 1,
          admin: true, first_name: 'Ada', last_name: 'Lovelace', account_id: 'acct-1', avatar_hash: null,
          service_name: null },
        { email: 'bob@example.test', active: false, member_id: 'mem-2', handle: 'bob', joined_at: 2,
          service_name: 'nightly' },
      ],
    });
  } else if (m === 'GET' && path === '/v1/account/notifications/stream') {
    openStream(req, res, url);
  } else if (m === 'POST' && (g = path.match(/^\/v1\/orgs\/([^/]+)\/reminders$/))) {
    if (!needBearer(req, res)) return;
    let parsed;
    try { parsed = JSON.parse(body); } catch { sendJson(res, 400, { error: 'body is not JSON' }); return; }
    if (typeof parsed.to !== 'string' || typeof parsed.sealed !== 'string') {
      sendJson(res, 400, { error: 'to and sealed are required' });
      return;
    }
    sendJson(res, 200, { desktop: true, phone: false, email: parsed.email !== null,
                         not_emailed: parsed.email === null ? 'no e-mail was asked for' : null });
  } else if (m === 'POST' && path === '/v1/device/start') {
    state.polls = 0;
    sendJson(res, 200, { device_code: 'dev-code', user_code: 'ABCD-EFGH',
                         verification_uri: 'https://example.test/device', expires_at: Date.now() + 600000,
                         interval: 1 });
  } else if (m === 'POST' && path === '/v1/device/poll') {
    state.polls += 1;
    if (state.polls < 2) sendJson(res, 200, { state: 'pending' });
    else sendJson(res, 200, { state: 'granted', token: 'tok-1', account_id: 'acct-1', expires_at: 1,
                              scopes: ['account'] });
  } else {
    sendJson(res, 404, { error: `no such endpoint: ${m} ${path}` });
  }
}

async function handle(req, res) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = Buffer.concat(chunks).toString('utf8');
  const url = req.url;
  requests.push({
    method: req.method, path: url, http_version: req.httpVersion, authorization: req.headers['authorization'] ?? null,
    content_type: req.headers['content-type'] ?? null, body,
  });
  const route = findRoute(req.method, url);
  if (route) await answerRoute(route, req, res);
  else if (!(await accountHandle(req, res, url.split('?')[0], body))) await builtIn(req, res, url, body);
}

// ---- control ----------------------------------------------------------------------------------

function reply(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

function control(line) {
  let c;
  try { c = JSON.parse(line); } catch { reply({ error: 'not JSON' }); return; }
  switch (c.cmd) {
    case 'route':
      routes.unshift({ method: c.method, path: c.path, status: c.status, body: c.body,
                       headers: c.headers, fault: c.fault, times: c.times });
      reply({ ok: true });
      break;
    case 'requests':
      reply({ requests });
      break;
    case 'reset':
      routes = [];
      requests = [];
      state = freshState();
      accountReset();
      reply({ ok: true });
      break;
    case 'keylog_append':
      keylogAppend(c.n ?? 1);
      reply({ ok: true, seq: state.links.length ? state.links[state.links.length - 1].seq : 0 });
      break;
    case 'keylog_rewrite': {
      const i = state.links.findIndex((l) => l.seq === c.seq);
      if (i < 0) { reply({ error: 'no such link' }); break; }
      state.links[i].commitment = sha256(new TextEncoder().encode(`rewritten ${c.seq}`));
      relink(i + 1);
      reply({ ok: true });
      break;
    }
    case 'keylog_truncate':
      state.links = state.links.filter((l) => l.seq <= c.seq);
      reply({ ok: true });
      break;
    case 'notify':
      for (const s of streams) s.res.write(c.line + '\n');
      reply({ ok: true, streams: streams.size });
      break;
    case 'stream_keepalive_ms':
      state.keepaliveMs = c.ms;
      reply({ ok: true });
      break;
    case 'stream_end':
      for (const s of streams) {
        if (c.how === 'cut') s.res.socket.destroy();
        else s.res.end();
      }
      reply({ ok: true });
      break;
    default: {
      const answer = accountControl(c);
      reply(answer ?? { error: `unknown command ${c.cmd}` });
    }
  }
}

const certFile = arg('--tls-cert');
const keyFile = arg('--tls-key');
const handler = (req, res) => {
  handle(req, res).catch((e) => {
    if (!res.headersSent) sendJson(res, 500, { error: String(e) });
    else res.destroy();
  });
};
// --http2 serves HTTP/2 over TLS (HTTP/1.1 still allowed), chosen by ALPN.
const tls = certFile ? { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) } : undefined;
const server = !tls
  ? http.createServer(handler)
  : args.includes('--http2')
    ? http2.createSecureServer({ ...tls, allowHTTP1: true }, handler)
    : https.createServer(tls, handler);
if (!args.includes('--http2')) server.keepAliveTimeout = 5000;

server.listen(Number(arg('--port') ?? 0), '127.0.0.1', () => {
  reply({ port: server.address().port });
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', control);
  // The test that started us is gone: stop.
  rl.on('close', () => process.exit(0));
});
