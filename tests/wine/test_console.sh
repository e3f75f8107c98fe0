# Console output of velmor.exe started from a terminal under Wine. The GUI
# program finds a console already there (AttachConsole fails with access
# denied) and writes to the standard handles: progress and count on success,
# the message on failure. The screen is what a pseudo-terminal shows.
source "$(dirname "$0")/common.sh"
require_windows_program
require_command script "bsdutils"
require_command ps "procps"
require_command python3 "python3"
enter_work_folder console
make_worked_example

PROGRESS="$(windows_path "$PWD")\\data\\docs\\a.txt => VELMORED.Z"

# argument | exit code | the screen's lines, ";" between
CASES=(
    "A=data|0|$PROGRESS;1 files packed"
    "F=x|2|Syntax error"
    "A=missing|1|Path not found"
)

WAIT_FOR_CONHOST='terminal=$(tty); for try in $(seq 200); do ps -t "${terminal#/dev/}" -o stat=,comm= | grep -v "^Z" | grep -q conhost || break; sleep 0.05; done'

for row in "${CASES[@]}"; do
    IFS='|' read -r argument code lines <<<"$row"
    IFS=';' read -r -a expected_lines <<<"$lines"
    # A wide terminal, so that a long work path does not wrap the line.
    # Wine's conhost, not the program, writes to the terminal, and it may
    # still be writing when the program has ended; script keeps only what
    # arrives before its own child ends, so the child waits for conhost to
    # leave the terminal (10 s at most) and then ends with the program's code.
    command=$(printf 'stty cols 1000 rows 50; %q %q %q; code=$?; %s; exit $code' \
        "$WINE_LOADER" "$VELMOR_EXE" "$argument" "$WAIT_FOR_CONHOST")
    script -qec "$command" /dev/null </dev/null >screen.raw 2>script.err
    EXIT_CODE=$?
    expect_exit_code "$code" "[$argument] in a terminal"
    python3 "$WINE_TEST_SCRIPTS/screen_text.py" <screen.raw >screen.txt ||
        fail "cannot render the screen"
    printf '%s\n' "${expected_lines[@]}" >expected.txt
    cmp -s screen.txt expected.txt ||
        fail "[$argument] shows:$(printf '\n%s' "$(cat screen.txt)")
terminal bytes: $(cat -v screen.raw)
script's errors: $(cat script.err)"
done
echo "the console shows every line"
