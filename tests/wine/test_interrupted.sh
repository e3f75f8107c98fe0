# Interrupted runs of velmor.exe under Wine leave no archive: the probe
# starts the program on a tree that takes seconds, waits for its first
# progress line, then sends Ctrl+C, Ctrl+Break or TerminateProcess. An
# uninterrupted run through the same probe gives the Linux program's archive.
source "$(dirname "$0")/common.sh"
require_windows_program
require_file "$INTERRUPT_PROBE_EXE"
enter_work_folder interrupted

mkdir big || fail "cannot make the tree"
for i in 0 1; do
    head -c 40000000 /dev/urandom >"big/noise$i" || fail "cannot write big/noise$i"
done

# The log once it holds the first progress line: byte-order mark, line, CR LF.
first_line="$(windows_path "$PWD")\\big\\noise0 => VELMORED.Z"
log_bytes=$((3 + ${#first_line} + 2))

# run_probe MODE: the probe's line in $PROBE_LINE, its exit code in $PROBE_CODE.
run_probe()
{
    "$WINE_LOADER" "$INTERRUPT_PROBE_EXE" "$1" "$log_bytes" "$(windows_path "$VELMOR_EXE")" A=big \
        </dev/null >probe.out 2>probe.err
    PROBE_CODE=$?
    PROBE_LINE=$(tr -d '\r' <probe.out)
}

tried=0
for mode in ctrl-c terminate ctrl-break ctrl-c terminate ctrl-break; do
    printf 'stale' >VELMORED.Z
    run_probe "$mode"
    case $PROBE_CODE in
    0) ;;
    2) fail "$mode: the run ended before it could be interrupted: $PROBE_LINE" ;;
    4)
        # Wine 8 does not send CTRL_BREAK_EVENT (GenerateConsoleCtrlEvent
        # fails); the probe ended the run with TerminateProcess instead.
        [ "$mode" = ctrl-break ] || fail "$mode: the event was not sent: $(cat probe.err)"
        echo "NOT CHECKED: this Wine does not send CTRL_BREAK_EVENT ($(cat probe.err))"
        [ ! -e VELMORED.Z ] || fail "$mode: VELMORED.Z was left behind"
        continue
        ;;
    *) fail "$mode: probe exit $PROBE_CODE: $(cat probe.err)" ;;
    esac
    case $PROBE_LINE in
    *"archive no") ;;
    *) fail "$mode: $PROBE_LINE" ;;
    esac
    [ ! -e VELMORED.Z ] || fail "$mode: VELMORED.Z was left behind"
    expect_hex VELMOR.LOG "$(log_hex_of_lines "$first_line")" "$mode: the log"
    echo "$mode: $PROBE_LINE"
    tried=$((tried + 1))
done

run_probe none
[ "$PROBE_CODE" = 0 ] && [ "$PROBE_LINE" = "exit 0 archive yes" ] ||
    fail "uninterrupted run: probe exit $PROBE_CODE, $PROBE_LINE $(cat probe.err)"
mv VELMORED.Z windows.z
run_linux A=big
expect_exit_code 0 "linux run"
cmp VELMORED.Z windows.z || fail "the Linux and Windows archives differ"
echo "$tried interrupted runs left no archive; an uninterrupted one gives the Linux archive"
