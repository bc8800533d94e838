// An independent reading of the key sets, hybrid wrapped keys, fingerprints, context signatures,
// phrase stretching, sealed notifications and the Edwards-to-Montgomery map, on the noble libraries. The C++ tests run it with
// hex arguments and compare what it prints.
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { sha3_256 } from '@noble/hashes/sha3.js';
import { argon2id } from '@noble/hashes/argon2.js';
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { randomBytes } from 'node:crypto';

const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const be32 = (n) => new Uint8Array([n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);
const field = (b) => cat(be32(b.length), b);
const h = (ikm, info, salt) => hkdf(sha256, ikm, salt, enc.encode(info), 32);

function derive(seed) {
  const x = h(seed, 'olva/v1/keyring-x25519');
  const ed = h(seed, 'olva/v1/keyring-ed25519');
  const ms = h(seed, 'olva/v1/keyring-mlkem1024');
  const kem = ml_kem1024.keygen(cat(h(ms, 'olva/v1/mlkem1024-d'), h(ms, 'olva/v1/mlkem1024-z')));
  return { x, ed, kem, pub: cat(x25519.getPublicKey(x), ed25519.getPublicKey(ed), kem.publicKey) };
}

function wrappingKey(label, ssM, ssX, ct, eph, recvX, recvM) {
  return sha3_256(cat(field(enc.encode('olva/v1/hybrid-x25519-mlkem1024')), field(enc.encode(label)), field(ssM),
    field(ssX), field(ct), field(eph), field(recvX), field(recvM)));
}

function wrap(pub, label, key) {
  const recvX = pub.slice(0, 32), recvM = pub.slice(64);
  const e = randomBytes(32);
  const eph = x25519.getPublicKey(e);
  const ssX = x25519.getSharedSecret(e, recvX);
  const { cipherText, sharedSecret } = ml_kem1024.encapsulate(recvM);
  const wk = wrappingKey(label, sharedSecret, ssX, cipherText, eph, recvX, recvM);
  const nonce = randomBytes(24);
  const sealed = xchacha20poly1305(wk, nonce, enc.encode(label)).encrypt(key);
  return cat(new Uint8Array([1, 3]), eph, cipherText, new Uint8Array([1, 1]), nonce, sealed);
}

function open(seed, label, wrapped) {
  const k = derive(seed);
  const eph = wrapped.slice(2, 34), ct = wrapped.slice(34, 1602), env = wrapped.slice(1602);
  const ssX = x25519.getSharedSecret(k.x, eph);
  const ssM = ml_kem1024.decapsulate(ct, k.kem.secretKey);
  const wk = wrappingKey(label, ssM, ssX, ct, eph, k.pub.slice(0, 32), k.pub.slice(64));
  if (env[0] !== 1 || env[1] !== 1) throw new Error('bad envelope');
  return xchacha20poly1305(wk, env.slice(2, 26), enc.encode(label)).decrypt(env.slice(26));
}

function fingerprint(pub) {
  const d = hex(sha256(cat(enc.encode('olva/v1/fingerprint'), pub)).slice(0, 16));
  return d.match(/.{4}/g).join(' ');
}

const signed = (label, msg) => cat(enc.encode(label), new Uint8Array([0]), msg);

function notifySeal(senderSeed, recipientPub, label, text) {
  const s = derive(senderSeed);
  const contentKey = randomBytes(32);
  const wrapped = wrap(recipientPub, label, contentKey);
  const nonce = randomBytes(24);
  const body = xchacha20poly1305(contentKey, nonce, enc.encode(label)).encrypt(enc.encode(text));
  const message = cat(new Uint8Array([wrapped.length >> 8, wrapped.length & 255]), wrapped, new Uint8Array([1, 1]), nonce, body);
  return cat(ed25519.sign(signed(label, message), s.ed), message);
}

function notifyOpen(ownSeed, senderPub, label, sealed) {
  const sig = sealed.slice(0, 64), message = sealed.slice(64);
  if (!ed25519.verify(sig, signed(label, message), senderPub.slice(32, 64))) throw new Error('signature');
  const n = (message[0] << 8) | message[1];
  const contentKey = open(ownSeed, label, message.slice(2, 2 + n));
  const env = message.slice(2 + n);
  return new TextDecoder('utf-8', { fatal: true }).decode(
    xchacha20poly1305(contentKey, env.slice(2, 26), enc.encode(label)).decrypt(env.slice(26)));
}

const [cmd, ...a] = process.argv.slice(2);
switch (cmd) {
  case 'public': console.log(hex(derive(unhex(a[0])).pub)); break;
  case 'wrap': console.log(hex(wrap(unhex(a[0]), a[1], unhex(a[2])))); break;
  case 'open': console.log(hex(open(unhex(a[0]), a[1], unhex(a[2])))); break;
  case 'fingerprint': console.log(fingerprint(unhex(a[0]))); break;
  case 'sign': console.log(hex(ed25519.sign(signed(a[1], unhex(a[2])), derive(unhex(a[0])).ed))); break;
  case 'verify':
    console.log(ed25519.verify(unhex(a[3]), signed(a[1], unhex(a[2])), unhex(a[0]).slice(32, 64)) ? 'ok' : 'bad');
    break;
  case 'argon2': // phrase salt memory passes lanes secret-label
    console.log(hex(argon2id(enc.encode(a[0]), unhex(a[1]),
      { m: Number(a[2]), t: Number(a[3]), p: Number(a[4]), key: enc.encode(a[5]), dkLen: 32 })));
    break;
  case 'purpose': console.log(hex(hkdf(sha256, unhex(a[0]), enc.encode(a[1]), unhex(a[2]), 32))); break;
  case 'montgomery': console.log(hex(ed25519.utils.toMontgomery(unhex(a[0])))); break;
  case 'notify-seal': console.log(hex(notifySeal(unhex(a[0]), unhex(a[1]), a[2], a[3]))); break;
  case 'notify-open': console.log(notifyOpen(unhex(a[0]), unhex(a[1]), a[2], unhex(a[3]))); break;
  default: console.error('unknown command'); process.exit(2);
}
