// The account side of the stand-in service: sign-up, challenge sign-in, step-up, wrappers, device
// sign-in by code, master-key rotation and key histories. Every signature and id the client sends is
// checked here with @noble, so the client's crypto is judged by independent code.
//
// Requests are handled here only when they concern this module's own accounts (a token it issued, a
// device code it issued, a 1632-byte device key); anything else falls through to server.mjs.
//
// Control commands (one JSON line each, see server.mjs):
//   {"cmd":"account_state"}                          -> {"accounts":[...], "grants":[...]}
//   {"cmd":"account_set","email":E,"deletion_pending":B,"orgs":[...],"interval":N}
//   {"cmd":"service_approve","code":C}               approves a service key request
//   {"cmd":"account_tamper","email":E,"what":W}      W: "history_signature" flips a byte of the last
//        entry's signature; "history_swap" replaces the history by one unsigned entry of another key;
//        "lookup_fingerprint" makes lookups and lists publish a wrong fingerprint
//   {"cmd":"account_open","email":E,"device_key":[32 bytes]}
//        opens, with that device key, the account's wrapper of that device (the master key) and with
//        the master key the sealed identity; -> {"device":ID,"master":HEX,"identity_matches":B}, where
//        identity_matches tells whether the opened identity's public keys are the account's
import { sha256 } from '@noble/hashes/sha2.js';
import { ed25519 } from '@noble/curves/ed25519.js';
import { randomBytes } from 'node:crypto';
import { cat, derive, enc, open, openSealed } from '../crypto/envelope.mjs';

const hex = (b) => Buffer.from(b).toString('hex');
const be32 = (n) => new Uint8Array([n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);
const field = (b) => cat(be32(b.length), b);
const labelled = (label, msg) => cat(enc.encode(label), new Uint8Array([0]), msg);
const fingerprint = (pub) => hex(sha256(cat(enc.encode('olva/v1/fingerprint'), pub)).slice(0, 16)).match(/.{4}/g).join(' ');
const deviceId = (pub) => hex(sha256(cat(enc.encode('olva/v1/device-id'), pub)));
const attestationMessage = (account, pub) => cat(field(enc.encode('olva/v1/key-attestation')), field(enc.encode(account)), field(pub));

let st;
export function accountReset() {
  st = { accounts: new Map(), tokens: new Map(), challenges: new Map(), requests: new Map(), grants: [], services: new Map(),
         next: 1, interval: 1, tamperLookup: false };
}
accountReset();

function bytes(v, n) {
  if (!Array.isArray(v) || v.some((x) => !Number.isInteger(x) || x < 0 || x > 255)) return null;
  if (n !== undefined && v.length !== n) return null;
  return new Uint8Array(v);
}
function send(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}
function tokenOf(req) {
  const h = req.headers['authorization'] ?? '';
  return h.startsWith('Bearer ') ? h.slice(7) : null;
}
function accountOf(req) {
  const t = tokenOf(req);
  return t && st.tokens.has(t) ? st.accounts.get(st.tokens.get(t)) : null;
}
function issueToken(account) {
  const token = `acct-tok-${hex(randomBytes(12))}`;
  st.tokens.set(token, account.id);
  return { token, account_id: account.id, expires_at: Date.now() + 3600000 };
}
function newChallenge(account, kind) {
  const id = `chal-${st.next++}`;
  const b = new Uint8Array(randomBytes(32));
  st.challenges.set(id, { account: account.id, kind, bytes: b });
  return { id, challenge: Buffer.from(b).toString('base64') };
}
function checkSignature(account, kind, body) {
  const c = st.challenges.get(body.id);
  st.challenges.delete(body.id);
  if (!c || c.account !== account.id || c.kind !== kind) return 'unknown challenge';
  const sig = typeof body.signature === 'string' ? Buffer.from(body.signature, 'base64') : null;
  if (!sig || sig.length !== 64 || Buffer.from(sig).toString('base64') !== body.signature) return 'signature is not base64';
  const ok = ed25519.verify(new Uint8Array(sig), labelled('olva/v1/session-challenge', c.bytes), account.public_key.slice(32, 64));
  return ok ? null : 'signature did not verify';
}
function historyEntry(account, pub, signature) {
  const prev = account.history.length ? account.history[account.history.length - 1] : null;
  return { seq: account.history.length + 1, account: account.id, public_key: Array.from(pub), fingerprint: fingerprint(pub),
           at: Date.now(), signature: signature ? Array.from(signature) : null,
           prev_hash: Array.from(prev ? sha256(enc.encode(JSON.stringify(prev))) : new Uint8Array(32)) };
}
function deviceWrapper(id, label, blob) {
  return { id, label, secret: { kind: 'device', hardware: false }, blob: Array.from(blob), last_used_at: null };
}
function publicRequest(r) {
  return { label: r.label, fingerprint: st.tamperLookup ? r.fingerprint.replace(/^./, (c) => (c === '0' ? '1' : '0')) : r.fingerprint,
           public_key: Array.from(r.device_public), reach: r.reach, reach_org: r.reach_org ?? null };
}

// Answers the request when it is this module's; false lets server.mjs answer it.
export async function accountHandle(req, res, path, text) {
  const m = req.method;
  let body = {};
  if (text) { try { body = JSON.parse(text); } catch { body = null; } }
  if (body === null) return false;
  const account = accountOf(req);
  let g;

  if (m === 'POST' && path === '/v1/auth/signup') {
    const pub = bytes(body.public_key, 1632), devPub = bytes(body.device_public, 1632);
    if (!pub || !devPub) return send(res, 400, { error: 'public keys must be 1632 bytes' }), true;
    if (body.fingerprint !== fingerprint(pub)) return send(res, 400, { error: 'fingerprint does not match the key' }), true;
    if (body.device_id !== deviceId(devPub)) return send(res, 400, { error: 'device id does not match the device key' }), true;
    if (!bytes(body.sealed_secret, 74)) return send(res, 400, { error: 'sealed secret must be 74 bytes' }), true;
    const blob = bytes(body.device_blob, 1676);
    if (!blob) return send(res, 400, { error: 'device blob is not a wrapped key' }), true;
    if ([...st.accounts.values()].some((a) => a.email === body.email)) return send(res, 409, { error: 'that email has an account' }), true;
    const a = { id: `acct-${st.next++}`, email: body.email, public_key: pub, sealed_identity: body.sealed_secret,
                wrappers: [deviceWrapper(body.device_id, 'first device', blob)], history: [], stepups: [],
                deletion_pending: false, orgs: [], first_name: body.first_name, last_name: body.last_name };
    a.history.push(historyEntry(a, pub, null));
    st.accounts.set(a.id, a);
    return send(res, 200, issueToken(a)), true;
  }
  if (m === 'POST' && path === '/v1/auth/challenge') {
    const a = [...st.accounts.values()].find((x) => x.email === body.email);
    if (!a) return false;
    return send(res, 200, newChallenge(a, 'session')), true;
  }
  if (m === 'POST' && path === '/v1/auth/session') {
    const c = st.challenges.get(body.id);
    if (!c) return false;
    const a = st.accounts.get(c.account);
    const fault = checkSignature(a, 'session', body);
    if (fault) return send(res, 401, { error: fault }), true;
    return send(res, 200, issueToken(a)), true;
  }
  if (m === 'POST' && path === '/v1/device/start') {
    const pub = bytes(body.device_public, 1632);
    if (!pub) return false;
    if (body.device_fingerprint !== fingerprint(pub)) return send(res, 400, { error: 'fingerprint does not match the key' }), true;
    const code = `dc-${hex(randomBytes(8))}`;
    const user = `${hex(randomBytes(2))}-${hex(randomBytes(2))}`.toUpperCase();
    st.requests.set(code, { device_code: code, user_code: user, label: body.label, kind: body.kind, reach: body.reach,
                            reach_org: body.reach_org, device_public: pub, fingerprint: body.device_fingerprint,
                            state: 'pending', account: null });
    return send(res, 200, { device_code: code, user_code: user, verification_uri: 'https://example.test/device',
                            expires_at: Date.now() + 600000, interval: st.interval }), true;
  }
  if (m === 'POST' && path === '/v1/device/poll') {
    const r = st.requests.get(body.device_code);
    if (!r) return false;
    if (r.state === 'pending') return send(res, 200, { state: 'pending' }), true;
    if (r.state === 'denied') return send(res, 200, { state: 'denied' }), true;
    const a = st.accounts.get(r.account);
    st.requests.delete(body.device_code);
    return send(res, 200, { state: 'granted', ...issueToken(a), scopes: ['account'] }), true;
  }
  if (m === 'POST' && path === '/v1/device/cancel') {
    if (!st.requests.has(body.device_code)) return false;
    st.requests.delete(body.device_code);
    return send(res, 200, {}), true;
  }
  if (m === 'POST' && path === '/v1/services/requests') {
    const pub = bytes(body.public_key, 1632), devPub = bytes(body.device_public, 1632);
    if (!pub || !devPub) return false;
    if (body.fingerprint !== fingerprint(pub)) return send(res, 400, { error: 'fingerprint does not match the key' }), true;
    if (body.device_id !== deviceId(devPub)) return send(res, 400, { error: 'device id does not match the device key' }), true;
    if (!bytes(body.sealed_secret, 74) || !bytes(body.device_blob, 1676) || !/^[0-9a-f]{64}$/.test(body.poll_hash))
      return send(res, 400, { error: 'bad service request' }), true;
    const code = `svc-${st.next++}`;
    st.services.set(code, { body, pub, approved: false, collects: 0 });
    return send(res, 200, { code }), true;
  }
  if (m === 'POST' && path === '/v1/services/collect') {
    const r = st.services.get(body.code);
    if (!r) return false;
    if (hex(sha256(enc.encode(body.poll_secret ?? ''))) !== r.body.poll_hash) return send(res, 403, { error: 'wrong poll secret' }), true;
    r.collects += 1;
    if (!r.approved) return send(res, 409, { error: 'not approved yet' }), true;
    const a = { id: `acct-${st.next++}`, email: `${r.body.name}@service.test`, public_key: r.pub,
                sealed_identity: r.body.sealed_secret, wrappers: [deviceWrapper(r.body.device_id, r.body.name, new Uint8Array(r.body.device_blob))],
                history: [], stepups: [], deletion_pending: false, orgs: [] };
    a.history.push(historyEntry(a, r.pub, null));
    st.accounts.set(a.id, a);
    st.services.delete(body.code);
    return send(res, 200, { ...issueToken(a), email: a.email }), true;
  }
  if (m === 'GET' && (g = path.match(/^\/v1\/accounts\/([^/]+)\/keys$/))) {
    const a = st.accounts.get(decodeURIComponent(g[1]));
    if (!a || !account) return false;
    return send(res, 200, { entries: a.history }), true;
  }
  if (!account) return false;

  // Everything below acts as the signed-in account.
  if (m === 'GET' && path === '/v1/whoami') {
    return send(res, 200, { account_id: account.id, email: account.email, kind: 'human', email_verified: true,
                            default_organization_finished: true, said_where_from: false,
                            first_name: account.first_name ?? null, last_name: account.last_name ?? null,
                            avatar_hash: null, ai_organization: null, organizations: account.orgs }), true;
  }
  if (m === 'POST' && path === '/v1/account/step-up/challenge') return send(res, 200, newChallenge(account, 'stepup')), true;
  if (m === 'POST' && path === '/v1/account/step-up') {
    if (body.proof !== 'device' || typeof body.arm !== 'boolean') return send(res, 400, { error: 'bad step-up body' }), true;
    const fault = checkSignature(account, 'stepup', body);
    if (fault) return send(res, 401, { error: fault }), true;
    account.stepups.push({ arm: body.arm });
    const cancelled = account.deletion_pending;
    account.deletion_pending = false;
    return send(res, 200, { deletion_cancelled: cancelled }), true;
  }
  if (m === 'POST' && path === '/v1/account/email') {
    if (typeof body.email !== 'string' || Object.keys(body).length !== 1) return send(res, 400, { error: 'bad body' }), true;
    return send(res, 200, { email: body.email, orphaned_invites: 2 }), true;
  }
  if (m === 'GET' && path === '/v1/account/unlock') {
    return send(res, 200, { sealed_identity: account.sealed_identity, wrappers: account.wrappers }), true;
  }
  if (m === 'POST' && path === '/v1/account/wrappers') {
    const kind = body.secret?.kind;
    if (kind === 'device') {
      const pub = bytes(body.device?.public, 1632), blob = bytes(body.blob, 1676);
      if (!pub || !blob) return send(res, 400, { error: 'device wrapper needs a 1632-byte key and a wrapped key' }), true;
      const id = deviceId(pub);
      const prev = body.device.previous_wrapper;
      account.wrappers = account.wrappers.filter((w) => w.id !== id && (prev === null || w.id !== prev));
      account.wrappers.push(deviceWrapper(id, body.label, blob));
      return send(res, 200, { id }), true;
    }
    if (kind === 'phrase') {
      const s = body.secret.stretch;
      if (!bytes(s?.salt, 16) || !bytes(body.blob, 74) || body.label !== 'Recovery phrase')
        return send(res, 400, { error: 'bad phrase wrapper' }), true;
      account.wrappers.push({ id: `phrase-${st.next++}`, label: body.label, secret: body.secret, blob: body.blob, last_used_at: null });
      return send(res, 200, {}), true;
    }
    return send(res, 400, { error: 'unknown wrapper kind' }), true;
  }
  if (m === 'DELETE' && (g = path.match(/^\/v1\/account\/wrappers\/([^/]+)$/))) {
    const id = decodeURIComponent(g[1]);
    const before = account.wrappers.length;
    account.wrappers = account.wrappers.filter((w) => w.id !== id);
    if (account.wrappers.length === before) return send(res, 404, { error: 'no such wrapper' }), true;
    return send(res, 200, { revocation: { rotate_master: { rewrap: account.wrappers.map((w) => w.id), reissue_grants: false } } }), true;
  }
  if (m === 'POST' && path === '/v1/device/lookup') {
    const r = [...st.requests.values()].find((x) => x.user_code === body.user_code && x.state === 'pending');
    if (!r) return send(res, 404, { error: 'no such request' }), true;
    return send(res, 200, publicRequest(r)), true;
  }
  if (m === 'GET' && path === '/v1/account/device-requests') {
    const list = [...st.requests.values()].filter((r) => r.state === 'pending')
      .map((r) => ({ ...publicRequest(r), user_code: r.user_code, invite_proof: null }));
    return send(res, 200, list), true;
  }
  // The approving device's decision: "approve" leaves the master key wrapped to the new device as that
  // device's wrapper; "approve_scoped" admits it without one. /v1/device/deny stands in for a refusal.
  if (m === 'POST' && (path === '/v1/device/decide' || path === '/v1/device/deny')) {
    const r = [...st.requests.values()].find((x) => x.user_code === body.user_code && x.state === 'pending');
    if (!r) return send(res, 404, { error: 'no such request' }), true;
    if (path === '/v1/device/deny') { r.state = 'denied'; return send(res, 200, {}), true; }
    if (body.decision === 'approve') {
      const blob = bytes(body.wrapped_master, 1676);
      if (!blob) return send(res, 400, { error: 'wrapped_master is not a wrapped key' }), true;
      account.wrappers.push(deviceWrapper(deviceId(r.device_public), r.label, blob));
    } else if (body.decision !== 'approve_scoped') {
      return send(res, 400, { error: 'unknown decision' }), true;
    }
    r.state = 'granted';
    r.account = account.id;
    return send(res, 200, {}), true;
  }
  if (m === 'POST' && (g = path.match(/^\/v1\/orgs\/([^/]+)\/members\/([^/]+)\/grants$/))) {
    if (typeof body.keyring !== 'string' || !Number.isInteger(body.epoch) || !bytes(body.blob, 1676))
      return send(res, 400, { error: 'bad grant' }), true;
    st.grants.push({ org: decodeURIComponent(g[1]), member: decodeURIComponent(g[2]), keyring: body.keyring, epoch: body.epoch });
    return send(res, 200, { granted: true }), true;
  }
  if (m === 'POST' && path === '/v1/account/rotate') {
    const pub = bytes(body.public_key, 1632), devPub = bytes(body.device_public, 1632), att = bytes(body.attestation, 64);
    if (!pub || !devPub || !att) return send(res, 400, { error: 'bad rotation keys' }), true;
    if (body.fingerprint !== fingerprint(pub)) return send(res, 400, { error: 'fingerprint does not match the key' }), true;
    if (body.device_id !== deviceId(devPub)) return send(res, 400, { error: 'device id does not match the device key' }), true;
    if (body.hardware_backed !== false || !bytes(body.sealed_identity, 74)) return send(res, 400, { error: 'bad rotation body' }), true;
    const blob = bytes(body.device_blob, 1676);
    if (!blob) return send(res, 400, { error: 'device blob is not a wrapped key' }), true;
    const ok = ed25519.verify(att, labelled('olva/v1/key-log-entry', attestationMessage(account.id, pub)), account.public_key.slice(32, 64));
    if (!ok) return send(res, 403, { error: 'the attestation does not verify with the current key' }), true;
    const dropped = account.wrappers.length;
    account.public_key = pub;
    account.sealed_identity = body.sealed_identity;
    account.wrappers = [deviceWrapper(body.device_id, 'rotated device', blob)];
    account.history.push(historyEntry(account, pub, att));
    return send(res, 200, { dropped }), true;
  }
  return false;
}

// Answers an account control command, or undefined when the command is not one.
export function accountControl(c) {
  const byEmail = (e) => [...st.accounts.values()].find((a) => a.email === e);
  switch (c.cmd) {
    case 'account_state':
      return { accounts: [...st.accounts.values()].map((a) => ({ id: a.id, email: a.email, wrappers: a.wrappers,
               history: a.history.length, stepups: a.stepups, public_key: Array.from(a.public_key) })), grants: st.grants };
    case 'account_set': {
      if (c.interval !== undefined) st.interval = c.interval;
      const a = c.email ? byEmail(c.email) : null;
      if (c.email && !a) return { error: 'no such account' };
      if (a && c.deletion_pending !== undefined) a.deletion_pending = c.deletion_pending;
      if (a && c.orgs !== undefined) a.orgs = c.orgs;
      return { ok: true };
    }
    case 'service_approve': {
      const r = st.services.get(c.code);
      if (!r) return { error: 'no such service request' };
      r.approved = true;
      return { ok: true };
    }
    case 'account_open': {
      const a = byEmail(c.email);
      if (!a) return { error: 'no such account' };
      const seed = bytes(c.device_key, 32);
      if (!seed) return { error: 'device_key must be 32 bytes' };
      const id = deviceId(derive(seed).pub);
      const w = a.wrappers.find((x) => x.id === id && x.secret?.kind === 'device');
      if (!w) return { error: `no wrapper for device ${id}` };
      let master, secret;
      try { master = open(seed, 'olva/v1/master-to-device', new Uint8Array(w.blob)); }
      catch { return { error: 'the device wrapper does not open with that key' }; }
      try { secret = openSealed(master, 'olva/v1/identity-secret', new Uint8Array(a.sealed_identity)); }
      catch { return { error: 'the sealed identity does not open with the master key' }; }
      if (master.length !== 32 || secret.length !== 32) return { error: 'the opened keys are not 32 bytes' };
      return { device: id, master: hex(master), identity_matches: Buffer.compare(derive(secret).pub, a.public_key) === 0 };
    }
    case 'account_tamper': {
      if (c.what === 'lookup_fingerprint') { st.tamperLookup = true; return { ok: true }; }
      const a = byEmail(c.email);
      if (!a) return { error: 'no such account' };
      if (c.what === 'history_signature') {
        const last = a.history[a.history.length - 1];
        if (!last.signature) return { error: 'the last entry is not signed' };
        last.signature[10] ^= 1;
      } else if (c.what === 'history_swap') {
        const other = new Uint8Array(a.public_key);
        other.set(ed25519.getPublicKey(ed25519.utils.randomSecretKey()), 32);
        a.history = [];
        a.history.push(historyEntry(a, other, null));
      } else return { error: 'unknown tamper' };
      return { ok: true };
    }
    default:
      return undefined;
  }
}
