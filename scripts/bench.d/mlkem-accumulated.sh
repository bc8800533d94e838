#!/usr/bin/env bash
# The extended accumulated ML-KEM runs: one million tests per parameter set (key generation,
# encapsulation, decapsulation of the right and of a random ciphertext) whose outputs must hash to
# the expected values. Minutes of work, so the test suite runs the 10,000-test form instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${OLVA_BUILD_DIR:-$top/build}
tests=$build/tests/olva_crypto_tests
if [ ! -x "$tests" ]; then
  echo "mlkem-accumulated: $tests is not built (scripts/build --target olva_crypto_tests)" >&2
  exit 1
fi
start=$(date +%s)
OLVA_MLKEM_ACCUMULATED=million "$tests" --gtest_filter=MlKemVectors.Accumulated --gtest_brief=1
echo "mlkem-accumulated: 1000000 tests per parameter set agree, in $(( $(date +%s) - start )) s"
