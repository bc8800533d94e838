#!/bin/sh
# make-pch.sh HEADER OUT COMPILER FLAGS...: precompiles HEADER into OUT. The header is read from
# standard input and / is the working folder, so no path of the checkout ends up in the result.
header=$1 out=$2
shift 2
mkdir -p "$(dirname "$out")"
exec "$@" -Xclang -fno-pch-timestamp -working-directory=/ -x c++-header - -o "$out" < "$header"
