# Makes the Wine prefix the tests share, fresh, and keeps its wineserver
# running between tests so that each start of a program costs a second, not
# ten. stop_prefix.sh ends it.
source "$(dirname "$0")/common.sh"

PERSIST_SECONDS=120

[ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set"
require_command wine "wine wine32:i386"
require_command wineserver "wine wine32:i386"
require_command wineboot "wine wine32:i386"

# A server left from an interrupted run would hold the old prefix.
if [ -d "$WINEPREFIX" ]; then
    wineserver -k >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
fi
mkdir -p "$WINEPREFIX" || fail "cannot make $WINEPREFIX"

# Detached from the test's output, or CTest would wait for the server. It
# outlives its last client by PERSIST_SECONDS, in case the cleanup never runs.
wineserver -p"$PERSIST_SECONDS" </dev/null >/dev/null 2>&1 || fail "wineserver did not start"

# No Mono or Gecko: the tests need neither, and their installers would ask.
WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >"$WINEPREFIX.boot.log" 2>&1 ||
    fail "wineboot failed; see $WINEPREFIX.boot.log"
[ -d "$WINEPREFIX/drive_c/windows" ] || fail "wineboot made no Windows folder in $WINEPREFIX"
