# Forms of the root argument under Wine. Relative and drive-absolute roots,
# with or without a trailing backslash, give the worked example's archive.
# A "." or ".." in the root is refused even where the folders exist: the
# program tests the long-path form it walks, which is taken literally.
source "$(dirname "$0")/common.sh"
require_windows_program
enter_work_folder root_forms
make_worked_example
mkdir other
here=$(windows_path "$PWD")

# argument | exit code
CASES=(
    "A=data|0"
    "a=data|0"
    "A=data\\|0"
    "A=$here\\data|0"
    "A=$here\\data\\|0"
    "A=$here\\other\\..\\data|1"
    "A=other\\..\\data|1"
    "A=$here\\.\\data|1"
    "A=.\\data|1"
)

for row in "${CASES[@]}"; do
    IFS='|' read -r argument code <<<"$row"
    rm -f VELMORED.Z VELMOR.LOG
    run_windows "$argument"
    expect_exit_code "$code" "[$argument]"
    if [ "$code" = 0 ]; then
        expect_hex VELMORED.Z "$WORKED_EXAMPLE_ARCHIVE_HEX" "[$argument] archive"
    else
        expect_hex VELMOR.LOG "$(log_hex_of_lines "Path not found")" "[$argument] log"
        [ ! -e VELMORED.Z ] || fail "[$argument]: VELMORED.Z was left behind"
    fi
done
echo "all ${#CASES[@]} root forms behave"
