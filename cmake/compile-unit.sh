#!/bin/sh
# compile-unit.sh COMPILER ARGS...: one compile, through ccache when it is installed, with its wall
# and CPU time and peak memory appended to unit-costs.log in the build folder (ninja runs compiles
# there). scripts/check-build-budget reads that log.
top=$(cd "$(dirname "$0")/.." && pwd)
out= prev=
for a; do
  [ "$prev" = -o ] && out=$a
  prev=$a
done
# ccache keyed relative to the source folder, so a clone elsewhere (CI) reuses what this one built.
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
if command -v ccache >/dev/null 2>&1 && [ "${OLVA_NO_CCACHE:-0}" != 1 ]; then
  set -- ccache "$@"
fi
exec /usr/bin/time -q -f "%e %U %S %M $out" -a -o unit-costs.log "$@"
