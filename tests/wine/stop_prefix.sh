# Ends the shared Wine prefix's server and every Windows process in it, and
# removes the prefix (several hundred megabytes).
source "$(dirname "$0")/common.sh"

[ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set"
require_executable "$WINE_SERVER" "$WINE_PACKAGES"
if [ -d "$WINEPREFIX" ]; then
    "$WINE_SERVER" -k >/dev/null 2>&1
    "$WINE_SERVER" -w >/dev/null 2>&1
    rm -rf "$WINEPREFIX" "$WINEPREFIX.boot.log" || fail "cannot remove $WINEPREFIX"
fi
exit 0
