#!/usr/bin/env bash
# Cold start of the console program: whole-process `olva --version` beside `git --version`, timed
# over the same number of runs, alternating, in one go. Prints the mean of each and their ratio.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir="${OLVA_BUILD_DIR:-$top/build}"
olva="$dir/bin/olva"
runs="${RUNS:-300}"
[ -x "$olva" ] || { echo "no $olva: build first" >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" OLVA_HOME="$home/.olva"

python3 - "$olva" "$runs" <<'PY'
import subprocess, sys, time
olva, runs = sys.argv[1], int(sys.argv[2])
cmds = {"olva --version": [olva, "--version"], "git --version": ["git", "--version"]}
for c in cmds.values():  # warm the page cache once; every timed run is still a fresh process
    subprocess.run(c, stdout=subprocess.DEVNULL, check=True)
spent = {k: [] for k in cmds}
for _ in range(runs):
    for name, c in cmds.items():
        t = time.perf_counter()
        subprocess.run(c, stdout=subprocess.DEVNULL, check=True)
        spent[name].append(time.perf_counter() - t)
def mean(v): return sum(v) / len(v)
def median(v): return sorted(v)[len(v) // 2]
for name, v in spent.items():
    print(f"{name:16} mean {mean(v)*1e3:7.3f} ms  median {median(v)*1e3:7.3f} ms  ({runs} runs)")
o, g = spent["olva --version"], spent["git --version"]
print(f"ratio olva/git   mean {mean(o)/mean(g):.2f}  median {median(o)/median(g):.2f}")
PY
