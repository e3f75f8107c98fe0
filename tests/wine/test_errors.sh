# Failing runs of velmor.exe under Wine: exit code, log bytes, and no
# archive left behind (a stale one is deleted too).
source "$(dirname "$0")/common.sh"
require_windows_program
enter_work_folder errors
make_worked_example

# The progress line of the example's one file, logged before a later
# argument fails.
PROGRESS="$(windows_path "$PWD")\\data\\docs\\a.txt => VELMORED.Z"

# arguments (split at spaces) | exit code | the log's lines, ";" between
CASES=(
    "|2|Syntax error"
    "F=x|2|Syntax error"
    "A|2|Syntax error"
    "A:data|2|Syntax error"
    "A=data F=x|2|$PROGRESS;Syntax error"
    "A=missing|1|Path not found"
    "A=data B=missing|1|$PROGRESS;Path not found"
    "A=data\\docs\\a.txt|1|Path not found"
)

for row in "${CASES[@]}"; do
    IFS='|' read -r arguments code lines <<<"$row"
    printf 'stale' >VELMORED.Z
    rm -f VELMOR.LOG
    # shellcheck disable=SC2086 # the arguments are split on purpose
    run_windows $arguments
    expect_exit_code "$code" "[$arguments]"
    expect_hex VELMOR.LOG "$(log_hex_of_lines "$lines")" "[$arguments] log"
    [ ! -e VELMORED.Z ] || fail "[$arguments]: VELMORED.Z was left behind"
done
echo "all ${#CASES[@]} failing runs behave"
