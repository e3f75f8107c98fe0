#!/bin/bash
# Regenerates platform/cp1252_best_fit.inc, the best-fit table of code page
# 1252, by asking Windows' own conversion under Wine:
#
#   tools/regenerate_best_fit.sh [--bits 32|64] [OUTPUT]
#
# The generator is built as a 64-bit Windows program and run by Wine's
# 64-bit loader, which every x86_64 machine can run; --bits 32 builds and
# runs it as a 32-bit one instead (the kernel must run 32-bit programs).
# Both give the same table. OUTPUT defaults to platform/cp1252_best_fit.inc.
# The Wine prefix is $WINEPREFIX when set, otherwise a fresh one that is
# removed afterwards. Needs the Debian packages gcc-mingw-w64-x86-64 and
# wine64 (for --bits 32: gcc-mingw-w64-i686 and wine32:i386).
set -u
here=$(cd "$(dirname "$0")" && pwd)
wine_dir=${VELMOR_WINE_DIR:-/usr/lib/wine}

fail()
{
    echo "regenerate_best_fit: $*" >&2
    exit 1
}

bits=64
if [ "${1:-}" = "--bits" ]; then
    bits=${2:-}
    shift 2 || fail "--bits needs 32 or 64"
fi
case $bits in
    32) compiler=i686-w64-mingw32-gcc loader=$wine_dir/wine ;;
    64) compiler=x86_64-w64-mingw32-gcc loader=$wine_dir/wine64 ;;
    *) fail "--bits takes 32 or 64, not '$bits'" ;;
esac
output=${1:-$here/../platform/cp1252_best_fit.inc}

command -v "$compiler" >/dev/null 2>&1 || fail "'$compiler' not found"
for tool in "$loader" "$wine_dir/wineserver64"; do
    [ -x "$tool" ] || fail "'$tool' not found"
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
        "$wine_dir/wineserver64" -k >/dev/null 2>&1
        "$wine_dir/wineserver64" -w >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap finish EXIT

"$compiler" -O2 -Wall -o "$work/make_best_fit_table.exe" \
    "$here/make_best_fit_table.c" || fail "cannot build the generator"

# A fresh prefix is made by the 64-bit loader whatever the generator's
# width, so that it can serve both.
if [ "$own_prefix" = 1 ]; then
    WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        "$wine_dir/wine64" wineboot -i </dev/null >"$work/boot.log" 2>&1 ||
        fail "cannot make a Wine prefix: $(cat "$work/boot.log")"
fi

# Wine takes the ANSI code page from the locale: C.UTF-8 gives 1252.
WINEDEBUG=-all LC_ALL=C.UTF-8 \
    "$loader" "$work/make_best_fit_table.exe" </dev/null >"$work/table.inc" 2>"$work/wine.err" ||
    fail "the generator failed: $(cat "$work/wine.err")"
[ -s "$work/table.inc" ] || fail "the generator wrote nothing"
cp "$work/table.inc" "$output" || fail "cannot write $output"
