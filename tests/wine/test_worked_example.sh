# The worked example under Wine: the archive byte for byte, the log, and the
# same archive from the Linux program on the same tree, whose log differs
# only in the shown path.
source "$(dirname "$0")/common.sh"
require_windows_program
enter_work_folder worked_example
make_worked_example

run_windows A=data
expect_exit_code 0 "windows run"
expect_hex VELMORED.Z "$WORKED_EXAMPLE_ARCHIVE_HEX" "windows archive"
windows_log=$(printf '\xEF\xBB\xBF%s\\data\\docs\\a.txt => VELMORED.Z\r\n1 files packed\r\n' \
    "$(windows_path "$PWD")" | od -An -tx1 -v | tr -d ' \n')
expect_hex VELMOR.LOG "$windows_log" "windows log"
mv VELMORED.Z windows.z && mv VELMOR.LOG windows.log

run_linux A=data
expect_exit_code 0 "linux run"
cmp VELMORED.Z windows.z || fail "the Linux and Windows archives differ"
linux_log=$(printf '\xEF\xBB\xBF%s/data/docs/a.txt => VELMORED.Z\r\n1 files packed\r\n' \
    "$PWD" | od -An -tx1 -v | tr -d ' \n')
expect_hex VELMOR.LOG "$linux_log" "linux log"
echo "both programs write the worked example's archive"
