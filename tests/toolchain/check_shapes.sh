#!/usr/bin/env bash
# Shows the compiler faults behind the coroutine rule (libs/base/async/runtime.h):
#  - the tree's compiler builds every awaiting shape correctly (under ASan);
#  - g++ 12, where installed, still destroys each shape's temporary twice (why it is not used);
#  - the tree's compiler keeps a thread_local's address across a suspension (why rule 3 exists).
# Usage: check_shapes.sh <tree c++ compiler> <source folder> <work folder>
set -uo pipefail
cxx=$1 src=$2 work=$3
mkdir -p "$work"
export ASAN_OPTIONS=detect_leaks=0
status=0

"$cxx" -std=c++20 -O1 -g -fsanitize=address "$src/awaiting_temporaries.cpp" -o "$work/shapes-tree" || exit 1
if ! "$work/shapes-tree"; then
  echo "FAIL: $cxx builds an awaiting shape wrongly"; status=1
fi

if command -v g++ >/dev/null && g++ -dumpversion | grep -q '^12'; then
  g++ -std=c++20 -O1 -g -fsanitize=address "$src/awaiting_temporaries.cpp" -o "$work/shapes-gcc" || exit 1
  for shape in 1 2 3 4; do
    if "$work/shapes-gcc" "$shape" > "$work/gcc-$shape.log" 2>&1; then
      echo "FAIL: g++ 12 now builds shape $shape correctly; the reason to avoid it is gone"; status=1
    elif grep -q 'double-free' "$work/gcc-$shape.log"; then
      echo "g++ 12, shape $shape: double free, as expected"
    else
      echo "FAIL: g++ 12, shape $shape failed otherwise:"; cat "$work/gcc-$shape.log"; status=1
    fi
  done
fi

"$cxx" -std=c++20 -O2 -pthread "$src/thread_local_across_await.cpp" -o "$work/tls-tree" || exit 1
out=$("$work/tls-tree")
echo "$cxx: $out"
case "$out" in
  "stale thread_local reads: 0 of"*)
    echo "FAIL: $cxx reads thread_locals afresh after a suspension; rule 3 can go"; status=1 ;;
esac
exit $status
