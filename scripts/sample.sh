#!/usr/bin/env bash
# Builds the packer and packs the sample tree into a scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cmake -S . -B build-sample -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF >/dev/null
cmake --build build-sample -j2 --target velmor >/dev/null
out=$(mktemp -d)
cd "$out"
status=0
"$root/build-sample/velmor" A="$root/sample/tree" || status=$?
echo "exit code $status; archive and log in $out:"
ls -l "$out"
exit "$status"
