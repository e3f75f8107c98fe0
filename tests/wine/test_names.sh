# Names outside code page 1252 under Wine: U+0101 has a best fit ("a"),
# U+0218 has none ("_"), and U+1F600, a surrogate pair, becomes one "_" per
# unit. The archive is fixed byte for byte and the Linux program writes the
# same; the logs carry the names in UTF-8. Then names the best fit would
# make paths, in code pages 1252 and 932.
source "$(dirname "$0")/common.sh"
require_windows_program
enter_work_folder names

# One item per folder, so that the order of listing cannot matter.
folder=$'names/\u0101/\u0218'
file=$'\U0001F600.txt'
mkdir -p "$folder" && printf 'x' >"$folder/$file" || fail "cannot make the tree"

# Folder "a", folder "a\_", file "a\_\__.txt" of 1 byte and its 9-byte zlib
# stream.
ARCHIVE_HEX=$(printf '%s' \
    4342 0003 00000000 \
    0016 41 10 00000000 00000000 0000000000000000 6100 \
    0018 41 10 00000000 00000000 0000000000000000 615c5f00 \
    001f 41 00 00000001 00000009 0000000000000000 615c5f5c5f5f2e74787400 \
    78daab000000790079)

run_windows A=names
expect_exit_code 0 "windows run"
expect_hex VELMORED.Z "$ARCHIVE_HEX" "windows archive"
windows_name=$(windows_path "$PWD/$folder/$file")
expect_hex VELMOR.LOG "$(log_hex_of_lines "$windows_name => VELMORED.Z;1 files packed")" \
    "windows log"
mv VELMORED.Z windows.z

run_linux A=names
expect_exit_code 0 "linux run"
cmp VELMORED.Z windows.z || fail "the Linux and Windows archives differ"
expect_hex VELMOR.LOG "$(log_hex_of_lines "$PWD/$folder/$file => VELMORED.Z;1 files packed")" \
    "linux log"
echo "both programs convert the names alike"
rm -f VELMORED.Z VELMOR.LOG

# Names the best fit would make paths. In code page 1252 the fraction
# slash, the division slash and the fullwidth solidus best-fit to "/" and
# the fullwidth full stop to ".": each slash is stored as "_", and a name
# that would be exactly "." or ".." as "_" or "__"; three dots, or dots
# among other characters, stay. Both programs write the same bytes.
mkdir -p $'paths/\uff0e\uff0e' || fail "cannot make the path-like tree"
for name in $'1\u20442' $'a\u2215b' $'a\uff0e' $'x\uff0fy' $'\u30bd' $'\u30bd\u30bd' $'\uff0e' \
    $'\uff0e\uff0e/f' $'\uff0e\uff0e\u2215\uff0e\uff0e\u2215etc' $'\uff0e\uff0e\uff0e'; do
    : >"paths/$name" || fail "cannot make paths/$name"
done

# The archive of empty entries named by hex: "CB", the count, then for each
# entry its header (attribute 10 for a folder, 00 for a file) and name.
empty_entries_hex()
{
    local count=0 entries= attribute name
    while [ $# -gt 0 ]; do
        attribute=$1 name=$2
        shift 2
        entries+=$(printf '%04x41%s%s%s00' $((20 + ${#name} / 2 + 1)) "$attribute" \
            00000000000000000000000000000000 "$name")
        count=$((count + 1))
    done
    printf '4342%04x00000000%s' "$count" "$entries"
}

rm -f VELMORED.Z VELMOR.LOG
run_windows A=paths
expect_exit_code 0 "windows run on path-like names"
expect_hex VELMORED.Z "$(empty_entries_hex 00 315f32 00 615f62 00 612e 00 785f79 00 5f 00 5f5f \
    00 5f 10 5f5f 00 5f5f5c66 00 2e2e5f2e2e5f657463 00 2e2e2e)" "windows archive of path-like names"
mv VELMORED.Z windows.z
run_linux A=paths
expect_exit_code 0 "linux run on path-like names"
cmp VELMORED.Z windows.z || fail "the Linux and Windows archives of path-like names differ"

# In code page 932 (Japanese), where "\" is 0x5C and a double-byte
# character may end in 0x5C (U+30BD is 83 5C), the check is on characters:
# those names stay, and so do the fullwidth solidus and full stop, which
# 932 has. The fraction and division slashes still best-fit to "/".
require_command localedef locales
[ -f /usr/share/i18n/locales/ja_JP ] ||
    fail "no locale sources in /usr/share/i18n; install the Debian package: locales"
mkdir locale && localedef -i ja_JP -f UTF-8 locale/ja_JP.UTF-8 >/dev/null 2>&1 ||
    fail "localedef cannot make ja_JP.UTF-8"
rm -f VELMORED.Z VELMOR.LOG
{ LOCPATH=$PWD/locale LC_ALL=ja_JP.UTF-8 run_windows A=paths; } 2>/dev/null
expect_exit_code 0 "windows run on path-like names in code page 932"
expect_hex VELMORED.Z "$(empty_entries_hex 00 315f32 00 615f62 00 618144 00 78815e79 00 835c \
    00 835c835c 00 8144 10 81448144 00 814481445c66 00 814481445f814481445f657463 \
    00 814481448144)" "windows archive of path-like names in code page 932"
echo "no name is stored as a path, in code pages 1252 and 932"
