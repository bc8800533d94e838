#!/usr/bin/env bash
# Cold start of the console program: whole-process `olva --version`, `olva runtime` and `olva guide`
# beside `git --version`, run in turn (olva, git, olva, git, ...) so a drift of the machine's speed
# falls on both. Prints each command's median wall time and the median of the per-pair ratios.
# PIN=<cpu> runs everything on that one processor (taskset); RUNS=<n> sets the pairs per command.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir="${OLVA_BUILD_DIR:-$top/build}"
olva="$dir/bin/olva"
runs="${RUNS:-200}"
[ -x "$olva" ] || { echo "no $olva: build first" >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" OLVA_HOME="$home/.olva"
pin=()
[ -n "${PIN:-}" ] && pin=(taskset -c "$PIN")

python3 - "$olva" "$runs" "${pin[@]}" <<'PY'
import statistics, subprocess, sys, time
olva, runs, pin = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
git = pin + ["git", "--version"]
def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - t
for args in (["--version"], ["runtime"], ["guide"]):
    mine = pin + [olva] + args
    for c in (mine, git):  # warm the page cache; every timed run is still a fresh process
        timed(c)
    a, b = [], []
    for _ in range(runs):
        a.append(timed(mine))
        b.append(timed(git))
    ratio = statistics.median(x / y for x, y in zip(a, b))
    name = "olva " + " ".join(args)
    print(f"{name:15} median {statistics.median(a)*1e3:6.3f} ms   git --version {statistics.median(b)*1e3:6.3f} ms"
          f"   ratio (median of pairs) {ratio:.2f}  ({runs} pairs)")
PY
