// An independent reading of the key sets, hybrid wrapped keys, fingerprints, context signatures,
// phrase stretching, sealed notifications and the Edwards-to-Montgomery map, on the noble libraries. The C++ tests run it with
// hex arguments and compare what it prints.
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { argon2id } from '@noble/hashes/argon2.js';
import { ed25519 } from '@noble/curves/ed25519.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { randomBytes } from 'node:crypto';
import { cat, derive, enc, open, wrap } from './envelope.mjs';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));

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
