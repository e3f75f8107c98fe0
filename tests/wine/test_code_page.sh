# WideCharToMultiByte under Wine against the POSIX platform layer: the
# conversion probe, built for both, must write the same file: every UTF-16
# unit under CP_ACP, and sequences with surrogates under CP_ACP and CP_UTF8.
# A few lines are pinned as well, so that Wine's side is known to be code
# page 1252 with its best fit, whatever the Linux side does.
source "$(dirname "$0")/common.sh"
require_wine
require_file "$CONVERT_PROBE_EXE"
require_file "$CONVERT_PROBE_LINUX"
enter_work_folder code_page

mkdir windows linux
(cd windows && "$WINE_LOADER" "$CONVERT_PROBE_EXE" </dev/null >wine.out 2>wine.err) ||
    fail "the probe failed under Wine"
(cd linux && "$CONVERT_PROBE_LINUX") || fail "the Linux probe failed"

PINNED=(
    "0041 -> 0001: 41"       # ASCII
    "20AC -> 0001: 80"       # the euro sign, 0x80 only in 1252
    "0101 -> 0001: 61"       # best fit
    "0218 -> 0001: 5F"       # no best fit: the default
    "D83D -> 0001: 5F"       # a surrogate alone
    "pair -> 0003: 5F 5F 00" # a surrogate pair: one default per unit
    "high then letter -> 0003: 5F 61 00"
    "utf8 high then letter -> 0005: EF BF BD 61 00"
)
for line in "${PINNED[@]}"; do
    grep -qxF "$line" windows/convert_probe.txt || fail "Wine does not give '$line'"
done
cmp windows/convert_probe.txt linux/convert_probe.txt ||
    fail "conversions differ: diff $PWD/windows/convert_probe.txt $PWD/linux/convert_probe.txt"
echo "Wine and the POSIX layer convert alike"
