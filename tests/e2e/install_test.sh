#!/usr/bin/env bash
# cmake --install puts the two programs, and nothing else, into
# <prefix>/bin, and both run from there.
#
# Usage: install_test.sh CMAKE BUILD_FOLDER
set -u
cmake=$1
build=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$(mktemp -d) || fail "no temporary folder"
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 ||
    fail "cmake --install: $(cat "$prefix.log")"
rm -f "$prefix.log"
installed=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
[ "$installed" = "./bin/unvelmor ./bin/velmor " ] || fail "installed: $installed"

cd "$prefix" || fail "cannot enter $prefix"
"$prefix/bin/unvelmor" --help | head -n 1 | grep -q '^Usage: unvelmor ' ||
    fail "the installed unvelmor does not run"
"$prefix/bin/velmor" >/dev/null 2>&1
[ $? -eq 2 ] || fail "the installed velmor does not run"
echo "both programs installed into $prefix/bin"
