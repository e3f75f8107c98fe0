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

# A system whose ANSI code page is UTF-8. Wine takes it from a locale that
# has no ANSI code page of its own, such as Hindi (hi_IN), made here from the
# locales package into the work folder. Names are then stored in UTF-8, and
# the limit of 252 bytes counts UTF-8 bytes: 84 euro signs fit, one more
# letter does not. (Wine, unlike Windows, would also take a default
# character there; the POSIX layer's unit test shows that none is asked for.)
require_command localedef locales
[ -d /usr/share/i18n/locales ] && [ -f /usr/share/i18n/locales/hi_IN ] ||
    fail "no locale sources in /usr/share/i18n; install the Debian package: locales"
mkdir utf8 && cd utf8 || fail "cannot make the UTF-8 folder"
mkdir locale && localedef -i hi_IN -f UTF-8 locale/hi_IN.UTF-8 >/dev/null 2>&1 ||
    fail "localedef cannot make hi_IN.UTF-8"
euros=$(printf '\u20ac%.0s' $(seq 84))
mkdir -p $'u/\u0101' && printf 'x' >$'u/\u0101/\U0001F600' && printf 'x' >$'u/\u00e9' &&
    printf 'x' >"u/$euros" || fail "cannot make the UTF-8 tree"
# (Bash itself cannot take that locale and says so; that is not Wine's.)
run_utf8()
{
    { LOCPATH=$PWD/locale LC_ALL=hi_IN.UTF-8 run_windows "$@"; } 2>/dev/null
}
run_utf8 A=u
expect_exit_code 0 "UTF-8 run"
ARCHIVE_HEX=$(printf '%s' \
    4342 0004 00000000 \
    0017 41 00 00000001 00000009 0000000000000000 c3a900 78daab000000790079 \
    0017 41 10 00000000 00000000 0000000000000000 c48100 \
    001c 41 00 00000001 00000009 0000000000000000 c4815cf09f988000 78daab000000790079 \
    0111 41 00 00000001 00000009 0000000000000000 $(printf 'e282ac%.0s' $(seq 84))00 \
    78daab000000790079)
expect_hex VELMORED.Z "$ARCHIVE_HEX" "UTF-8 archive"

printf 'x' >"u/${euros}e" || fail "cannot make the long name"
run_utf8 A=u
expect_exit_code 4 "UTF-8 run with a name of 253 bytes"
[ ! -e VELMORED.Z ] || fail "VELMORED.Z was left behind"
echo "names are stored in UTF-8 where the ANSI code page is UTF-8"
