#!/bin/sh
# make-pch.sh HEADER OUT COMPILER FLAGS...: precompiles the installed HEADER into OUT with / as the
# working folder, so no path of the checkout ends up in the result and ccache finds it again from a
# clone elsewhere (its preprocessing step includes HEADER by the absolute path the result records).
header=$1 out=$2
shift 2
mkdir -p "$(dirname "$out")"
exec "$@" -Xclang -fno-pch-timestamp -working-directory=/ -x c++-header "$header" -o "$out"
