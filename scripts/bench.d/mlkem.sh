#!/usr/bin/env bash
# ML-KEM key generation, encapsulation and decapsulation: our code beside @noble/post-quantum on
# this machine, in operations per second, and the ratio (ours / noble). Each side reports the best
# of ROUNDS rounds (default 3), the least disturbed on a shared machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${OLVA_BUILD_DIR:-$top/build}
bench=$build/bench/mlkem_bench
peers=$top/tests/peers
if [ ! -x "$bench" ]; then
  echo "mlkem: $bench is not built (scripts/build --target mlkem_bench)" >&2
  exit 1
fi
if [ ! -d "$peers/node_modules/@noble/post-quantum" ]; then
  echo "mlkem: $peers/node_modules is missing (run scripts/setup)" >&2
  exit 1
fi
ours=$(mktemp)
theirs=$(mktemp)
trap 'rm -f "$ours" "$theirs"' EXIT
rounds=${ROUNDS:-3}
"$bench" --benchmark_format=json --benchmark_repetitions="$rounds" >"$ours" 2>/dev/null
node "$peers/crypto/mlkem-bench.mjs" 0.5 "$rounds" >"$theirs"
node - "$ours" "$theirs" <<'JS'
const fs = require('fs');
const [ours, theirs] = process.argv.slice(2);
const olva = {};
for (const b of JSON.parse(fs.readFileSync(ours, 'utf8')).benchmarks) {
  if (b.run_type !== 'iteration') continue;  // skip the mean, median and deviation rows
  const name = b.run_name ?? b.name;
  olva[name] = Math.max(olva[name] ?? 0, b.ops_per_s);
}
const rows = fs.readFileSync(theirs, 'utf8').trim().split('\n').map((l) => l.split(' '));
const pad = (s, n) => String(s).padStart(n);
console.log(`${'operation'.padEnd(18)}${pad('olva ops/s', 12)}${pad('noble ops/s', 13)}${pad('ratio', 9)}`);
for (const [name, noble] of rows) {
  const o = olva[name];
  if (o === undefined) continue;
  console.log(`${name.padEnd(18)}${pad(o.toFixed(0), 12)}${pad(Number(noble).toFixed(0), 13)}${pad((o / noble).toFixed(2) + 'x', 9)}`);
}
JS
