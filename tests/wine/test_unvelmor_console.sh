# unvelmor.exe on a console writes UTF-16 (WriteConsoleW): names beyond the
# console's code page show as they are, and standard error's lines come in
# order among standard output's. Redirected, the same run writes UTF-8 (the
# other tests compare those bytes with the Linux reader's). The screen is
# what a pseudo-terminal shows of Wine's console.
source "$(dirname "$0")/common.sh"
require_windows_reader
require_command script "bsdutils"
require_command ps "procps"
require_command python3 "python3"
enter_work_folder unvelmor_console

make_archive names.z <<'PYTHON'
archive(folder("A", "Жук".encode()), entry("A", 0, "Жук\\ёж.txt".encode(), b"x"),
        entry("A", 0, "λόγος".encode(), b"y"), entry("A", 0, b"CON", b"z"))
PYTHON

EXPECTED=(
    "names.z => out\\A\\"
    "names.z => out\\A\\Жук\\"
    "names.z => out\\A\\Жук\\ёж.txt"
    "names.z => out\\A\\λόγος"
    "unvelmor: skipped A\\CON: a component is a device name on Windows (CON, NUL, COM1, ...)"
    "2 files extracted, 1 skipped"
)

WAIT_FOR_CONHOST='terminal=$(tty); for try in $(seq 200); do ps -t "${terminal#/dev/}" -o stat=,comm= | grep -v "^Z" | grep -q conhost || break; sleep 0.05; done'
command=$(printf 'stty cols 1000 rows 50; %q %q -C 65001 -d out names.z; code=$?; %s; exit $code' \
    "$WINE_LOADER" "$UNVELMOR_EXE" "$WAIT_FOR_CONHOST")
script -qec "$command" /dev/null </dev/null >screen.raw 2>script.err
EXIT_CODE=$?
expect_exit_code 3 "in a terminal"
python3 "$WINE_TEST_SCRIPTS/screen_text.py" <screen.raw >screen.txt || fail "cannot render the screen"
printf '%s\n' "${EXPECTED[@]}" >expected.txt
cmp -s screen.txt expected.txt ||
    fail "the console shows:$(printf '\n%s' "$(cat screen.txt)")
terminal bytes: $(cat -v screen.raw)
script's errors: $(cat script.err)"
echo "the console shows every name and every line in order"
