// ops/s of @noble/post-quantum's ML-KEM keygen, encapsulate and decapsulate, one line each:
//   mlkem768/keygen <ops per second>
// The best of several rounds is printed: on a shared machine it is the least disturbed one.
// Usage: node mlkem-bench.mjs [seconds per round, default 0.5] [rounds, default 3]
import { randomBytes } from 'node:crypto';
import { ml_kem768, ml_kem1024 } from '@noble/post-quantum/ml-kem.js';

const seconds = Number(process.argv[2] ?? 0.5);
const rounds = Number(process.argv[3] ?? 3);

function rate(fn) {
  for (let i = 0; i < 50; i++) fn(); // warm the JIT
  let n = 0;
  const start = process.hrtime.bigint();
  const until = start + BigInt(Math.round(seconds * 1e9));
  let now = start;
  while (now < until) {
    for (let i = 0; i < 10; i++) fn();
    n += 10;
    now = process.hrtime.bigint();
  }
  return n / (Number(now - start) / 1e9);
}

for (const [name, kem] of [['mlkem768', ml_kem768], ['mlkem1024', ml_kem1024]]) {
  const seed = randomBytes(64);
  const m = randomBytes(32);
  const { publicKey, secretKey } = kem.keygen(seed);
  const { cipherText } = kem.encapsulate(publicKey, m);
  const ops = {
    keygen: () => kem.keygen(seed),
    encaps: () => kem.encapsulate(publicKey, m),
    decaps: () => kem.decapsulate(cipherText, secretKey),
  };
  const results = {};
  for (let r = 0; r < rounds; r++) {
    for (const [op, fn] of Object.entries(ops)) results[op] = Math.max(results[op] ?? 0, rate(fn));
  }
  for (const [op, r] of Object.entries(results)) console.log(`${name}/${op} ${r.toFixed(1)}`);
}
