# Makes the Wine prefix the tests share, fresh, and keeps its wineserver
# running between tests so that each start of a program costs a second, not
# ten. stop_prefix.sh ends it.
#
# The prefix is a 64-bit one, made by the 64-bit loader and served by the
# 64-bit server: such a prefix runs 64-bit programs and, where the kernel
# runs 32-bit programs, 32-bit ones too. (A prefix made by the 32-bit loader
# would serve 32-bit programs only.) Both are named directly, since Debian's
# "wineboot" script would pick the 32-bit loader whenever it is installed.
source "$(dirname "$0")/common.sh"

PERSIST_SECONDS=120
WINE64=${VELMOR_WINE_DIR:-/usr/lib/wine}/wine64

[ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set"
require_executable "$WINE64" "$WINE_PACKAGES"
require_executable "$WINE_SERVER" "$WINE_PACKAGES"

# A server left from an interrupted run would hold the old prefix.
if [ -d "$WINEPREFIX" ]; then
    "$WINE_SERVER" -k >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
fi
mkdir -p "$WINEPREFIX" || fail "cannot make $WINEPREFIX"

# Detached from the test's output, or CTest would wait for the server. It
# outlives its last client by PERSIST_SECONDS, in case the cleanup never runs.
"$WINE_SERVER" -p"$PERSIST_SECONDS" </dev/null >/dev/null 2>&1 || fail "wineserver did not start"

# No Mono or Gecko: the tests need neither, and their installers would ask.
WINEDLLOVERRIDES="mscoree,mshtml=" "$WINE64" wineboot -i </dev/null >"$WINEPREFIX.boot.log" 2>&1 ||
    fail "wineboot failed; see $WINEPREFIX.boot.log"
[ -d "$WINEPREFIX/drive_c/windows/system32" ] ||
    fail "wineboot made no Windows folder in $WINEPREFIX"
