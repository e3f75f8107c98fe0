#!/usr/bin/env bash
# cmake --install puts the two programs into <prefix>/bin, their man pages
# into <prefix>/share/man/man1, their bash completion into
# <prefix>/share/bash-completion/completions (velmor, and unvelmor a link
# to it) and the copyright, the changelog and every document of docs/ into
# <prefix>/share/doc/velmor, and nothing else; both programs run from there.
#
# Usage: install_test.sh CMAKE BUILD_FOLDER
set -u
cmake=$1
build=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

prefix=$(mktemp -d) || fail "no temporary folder"
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 ||
    fail "cmake --install: $(cat "$prefix.log")"
rm -f "$prefix.log"
installed=$(cd "$prefix" && find . ! -type d | sort | tr '\n' ' ')
documents=$(cd "$source_dir/docs" && ls *.md | sed 's|^|./share/doc/velmor/|' | tr '\n' ' ')
expected="./bin/unvelmor ./bin/velmor ./share/bash-completion/completions/unvelmor "
expected="$expected./share/bash-completion/completions/velmor ./share/doc/velmor/changelog.gz "
expected="$expected./share/doc/velmor/copyright $documents"
expected="$expected./share/man/man1/unvelmor.1.gz ./share/man/man1/velmor.1.gz "
[ "$installed" = "$expected" ] || fail "installed: $installed, expected: $expected"
link=$(readlink "$prefix/share/bash-completion/completions/unvelmor")
[ "$link" = velmor ] || fail "the completion of unvelmor links to '$link', not velmor"

cd "$prefix" || fail "cannot enter $prefix"
"$prefix/bin/unvelmor" --help | head -n 1 | grep -q '^Usage: unvelmor ' ||
    fail "the installed unvelmor does not run"
"$prefix/bin/velmor" >/dev/null 2>&1
[ $? -eq 2 ] || fail "the installed velmor does not run"
echo "both programs, their man pages and the copyright installed into $prefix"
