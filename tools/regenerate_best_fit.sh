#!/bin/bash
# Regenerates platform/cp1252_best_fit.inc, the best-fit table of code page
# 1252, by asking Windows' own conversion under Wine:
#
#   tools/regenerate_best_fit.sh [OUTPUT]
#
# OUTPUT defaults to platform/cp1252_best_fit.inc. The Wine prefix is
# $WINEPREFIX when set, otherwise a fresh one that is removed afterwards.
# Needs the Debian packages gcc-mingw-w64-i686, wine and wine32:i386.
set -u
here=$(cd "$(dirname "$0")" && pwd)
output=${1:-$here/../platform/cp1252_best_fit.inc}

fail()
{
    echo "regenerate_best_fit: $*" >&2
    exit 1
}

for tool in i686-w64-mingw32-gcc wine wineserver; do
    command -v "$tool" >/dev/null 2>&1 || fail "'$tool' not found"
done

work=$(mktemp -d) || fail "no temporary folder"
own_prefix=0
if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX=$work/prefix
    own_prefix=1
fi
finish()
{
    if [ "$own_prefix" = 1 ]; then
        wineserver -k >/dev/null 2>&1
        wineserver -w >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap finish EXIT

i686-w64-mingw32-gcc -O2 -Wall -o "$work/make_best_fit_table.exe" \
    "$here/make_best_fit_table.c" || fail "cannot build the generator"

# Wine takes the ANSI code page from the locale: C.UTF-8 gives 1252. No
# Mono or Gecko is wanted if the prefix is new.
WINEDEBUG=-all LC_ALL=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml=" \
    wine "$work/make_best_fit_table.exe" </dev/null >"$work/table.inc" 2>"$work/wine.err" ||
    fail "the generator failed: $(cat "$work/wine.err")"
[ -s "$work/table.inc" ] || fail "the generator wrote nothing"
cp "$work/table.inc" "$output" || fail "cannot write $output"
