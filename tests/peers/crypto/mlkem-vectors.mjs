// Prints ML-KEM known-answer lines from @noble/post-quantum for random seeds, one case a line:
//   <768|1024> seed(d||z) m ek dk ct ss tampered_ct tampered_ss bad_ek
// all hex. tampered_ct is ct with one byte changed; tampered_ss is what noble's decapsulation gives
// for it (the implicit-rejection key). bad_ek is ek with one coefficient raised to 3329 or more,
// which noble's encapsulation refuses.
// Usage: node mlkem-vectors.mjs [cases per parameter set, default 50]
import { randomBytes } from 'node:crypto';
import { ml_kem768, ml_kem1024 } from '@noble/post-quantum/ml-kem.js';

const hex = (b) => Buffer.from(b).toString('hex');
const count = Number(process.argv[2] ?? 50);
const out = [];

for (const [name, kem] of [['768', ml_kem768], ['1024', ml_kem1024]]) {
  for (let i = 0; i < count; i++) {
    const seed = randomBytes(64);
    const m = randomBytes(32);
    const { publicKey, secretKey } = kem.keygen(seed);
    const { cipherText, sharedSecret } = kem.encapsulate(publicKey, m);
    if (hex(kem.decapsulate(cipherText, secretKey)) !== hex(sharedSecret)) {
      throw new Error('noble disagrees with itself');
    }
    const tampered = Uint8Array.from(cipherText);
    const at = randomBytes(4).readUInt32LE() % tampered.length;
    tampered[at] ^= 1 << (i % 8);
    const rejected = kem.decapsulate(tampered, secretKey);

    // Raise one 12-bit coefficient of t-hat to a value in [3329, 4095].
    const badEk = Uint8Array.from(publicKey);
    const coeff = randomBytes(2).readUInt16LE() % ((publicKey.length - 32) / 1.5);
    const value = 3329 + (randomBytes(2).readUInt16LE() % (4096 - 3329));
    const pos = Math.floor(coeff / 2) * 3;
    if (coeff % 2 === 0) {
      badEk[pos] = value & 0xff;
      badEk[pos + 1] = (badEk[pos + 1] & 0xf0) | (value >> 8);
    } else {
      badEk[pos + 1] = (badEk[pos + 1] & 0x0f) | ((value & 0x0f) << 4);
      badEk[pos + 2] = value >> 4;
    }
    let refused = false;
    try {
      kem.encapsulate(badEk, m);
    } catch {
      refused = true;
    }
    if (!refused) throw new Error('noble accepted an encapsulation key out of range');

    out.push([name, hex(seed), hex(m), hex(publicKey), hex(secretKey), hex(cipherText),
              hex(sharedSecret), hex(tampered), hex(rejected), hex(badEk)].join(' '));
  }
}
process.stdout.write(out.join('\n') + '\n');
