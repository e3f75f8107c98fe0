#!/usr/bin/env bash
# Installs what the build needs where it is missing (Debian's packages),
# builds the packer and the reader, packs the sample tree into a scratch
# folder, then reads the archive back: tests it, and extracts it next to it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh build
cmake -S . -B build-sample -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF >/dev/null
cmake --build build-sample -j"$(nproc)" --target velmor unvelmor >/dev/null
out=$(mktemp -d)
cd "$out"
status=0
"$root/build-sample/velmor" A="$root/sample/tree" || status=$?
echo "exit code $status; archive and log in $out:"
ls -l "$out"
[ "$status" = 0 ] || exit "$status"

echo
echo "The round trip: unvelmor -t, then unvelmor -d extracted"
"$root/build-sample/unvelmor" -t VELMORED.Z
"$root/build-sample/unvelmor" -d extracted VELMORED.Z
diff -r "$root/sample/tree" extracted/A && echo "extracted/A is the sample tree, file for file"
