# C1 control characters can be part of a Windows name: U+0085 (next line)
# and U+009B (the terminal's control sequence introducer). Both programs show
# them as U+FFFD in their lines and store the same archive.
source "$(dirname "$0")/common.sh"
require_windows_program
enter_work_folder control_names

mkdir -p names && printf 'x' >names/$'a\u0085b' && printf 'y' >names/$'c\u009bd' ||
    fail "cannot make the tree"

run_windows A=names
expect_exit_code 0 "windows run"
lines="$(windows_path "$PWD/names/a")"$'\uFFFD'"b => VELMORED.Z;"
lines+="$(windows_path "$PWD/names/c")"$'\uFFFD'"d => VELMORED.Z;2 files packed"
expect_hex VELMOR.LOG "$(log_hex_of_lines "$lines")" "windows log"
mv VELMORED.Z windows.z

run_linux A=names
expect_exit_code 0 "linux run"
cmp VELMORED.Z windows.z || fail "the Linux and Windows archives differ"
lines="$PWD/names/a"$'\uFFFD'"b => VELMORED.Z;$PWD/names/c"$'\uFFFD'"d => VELMORED.Z;2 files packed"
expect_hex VELMOR.LOG "$(log_hex_of_lines "$lines")" "linux log"
echo "both programs show control characters as U+FFFD"
