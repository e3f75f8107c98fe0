# Names outside code page 1252 under Wine: U+0101 has a best fit ("a"),
# U+0218 has none ("_"), and U+1F600, a surrogate pair, becomes one "_" per
# unit. The archive is fixed byte for byte and the Linux program writes the
# same; the logs carry the names in UTF-8.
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
