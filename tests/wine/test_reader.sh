# The Windows program's archive of a real tree reads back the same with
# unvelmor: tested whole, extracted, and equal to the tree file for file
# (names with code page 1252 letters, an empty folder, an empty file and a
# read-only file among them).
source "$(dirname "$0")/common.sh"
require_windows_program
require_executable "${UNVELMOR:-}" "(the build's own unvelmor)"
require_command diff diffutils
enter_work_folder reader

mkdir -p tree/include tree/caf$'\u00e9'/$'\u00c6r\u00f8' tree/'empty folder' ||
    fail "cannot make the tree"
cp -r "$VELMOR_SOURCE_DIR/sample/tree" tree/sample || fail "cannot copy the sample tree"
# A hundred real files, copied so that no link is packed.
find /usr/include -maxdepth 1 -type f -name '*.h' | sort | head -n 100 |
    xargs cp -t tree/include || fail "cannot copy from /usr/include"
[ "$(ls tree/include | wc -l)" -eq 100 ] || fail "too few files in /usr/include"
printf '1252 letters\n' >tree/caf$'\u00e9'/$'\u00c6r\u00f8'/$'na\u00efve\u2014\u20acuro.txt'
: >tree/'empty file'
printf 'read-only\n' >tree/locked.txt && chmod 444 tree/locked.txt

run_windows A=tree
expect_exit_code 0 "windows run"
"$UNVELMOR" -t VELMORED.Z >test.out 2>&1 || fail "unvelmor -t: $(cat test.out)"
files=$(find tree -type f | wc -l) && folders=$(find tree -mindepth 1 -type d | wc -l)
grep -qxF "No errors detected in VELMORED.Z ($files files, $folders folders)" test.out ||
    fail "unvelmor -t: $(cat test.out)"
"$UNVELMOR" -d out VELMORED.Z >extract.out 2>&1 || fail "unvelmor: $(cat extract.out)"
diff -r tree out/A || fail "the extracted tree differs from the original"
[ "$(stat -c %a out/A/locked.txt)" = 444 ] || fail "locked.txt did not come back read-only"
echo "the Windows program's archive reads back as the tree"
