// The key sets and envelopes of the system read independently, on the noble libraries: a key set
// derived from a 32-byte seed, a hybrid X25519 + ML-KEM-1024 wrapped key, and a symmetric envelope.
// Shared by the crypto checks (keyring.mjs) and the service stand-in, which opens what clients send.
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { sha3_256 } from '@noble/hashes/sha3.js';
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { randomBytes } from 'node:crypto';

export const enc = new TextEncoder();
export const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const be32 = (n) => new Uint8Array([n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);
const field = (b) => cat(be32(b.length), b);
const h = (ikm, info, salt) => hkdf(sha256, ikm, salt, enc.encode(info), 32);

// The key set of a seed: X25519, Ed25519 and ML-KEM-1024 secrets and the 1632-byte public form.
export function derive(seed) {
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

// Wraps `key` to the 1632-byte public key set `pub` under the purpose `label`.
export function wrap(pub, label, key) {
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

// Opens a wrapped key with the key set of `seed`; throws when it does not open.
export function open(seed, label, wrapped) {
  const k = derive(seed);
  if (wrapped[0] !== 1 || wrapped[1] !== 3) throw new Error('not a hybrid wrapped key');
  const eph = wrapped.slice(2, 34), ct = wrapped.slice(34, 1602), env = wrapped.slice(1602);
  const ssX = x25519.getSharedSecret(k.x, eph);
  const ssM = ml_kem1024.decapsulate(ct, k.kem.secretKey);
  const wk = wrappingKey(label, ssM, ssX, ct, eph, k.pub.slice(0, 32), k.pub.slice(64));
  return openSealed(wk, label, env);
}

// Opens a symmetric envelope (version 1, algorithm 1: XChaCha20-Poly1305 with the label as
// associated data); throws when it does not open.
export function openSealed(key, label, sealed) {
  if (sealed.length < 42 || sealed[0] !== 1 || sealed[1] !== 1) throw new Error('bad envelope');
  return xchacha20poly1305(key, sealed.slice(2, 26), enc.encode(label)).decrypt(sealed.slice(26));
}
