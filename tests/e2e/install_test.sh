#!/usr/bin/env bash
# cmake --install puts the two programs into <prefix>/bin, their man pages
# into <prefix>/share/man/man1 and the copyright and changelog into
# <prefix>/share/doc/velmor, and nothing else; both programs run from there.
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
expected="./bin/unvelmor ./bin/velmor ./share/doc/velmor/changelog.gz ./share/doc/velmor/copyright "
expected="$expected./share/man/man1/unvelmor.1.gz ./share/man/man1/velmor.1.gz "
[ "$installed" = "$expected" ] || fail "installed: $installed"

cd "$prefix" || fail "cannot enter $prefix"
"$prefix/bin/unvelmor" --help | head -n 1 | grep -q '^Usage: unvelmor ' ||
    fail "the installed unvelmor does not run"
"$prefix/bin/velmor" >/dev/null 2>&1
[ $? -eq 2 ] || fail "the installed velmor does not run"
echo "both programs, their man pages and the copyright installed into $prefix"
