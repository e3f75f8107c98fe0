# unvelmor.exe ended in the middle of a file leaves no temporary file and
# no file under the entry's name: the probe feeds it an archive through a
# pipe, all but its last 1000 bytes, waits for the temporary file of the
# file being written, then sends Ctrl+C, Ctrl+Break or TerminateProcess.
# The same run fed to the end puts the file in place.
source "$(dirname "$0")/common.sh"
require_windows_reader
require_file "$READER_INTERRUPT_PROBE_EXE"
enter_work_folder unvelmor_interrupted

head -c 2000000 /dev/urandom >noise.bin || fail "cannot make the noise"
make_archive big.z <<'PYTHON'
archive(folder("A", b"d"), entry("A", 0, b"d\\big", open("noise.bin", "rb").read()))
PYTHON

# run_probe MODE: the probe's line in $PROBE_LINE, its exit code in
# $PROBE_CODE, the reader's destination in $OUT. Under load Wine has once
# killed the probe itself (exit 137, with no line from it) while the reader
# ran on; such a run tells nothing of the reader, so it is run again, up to
# twice, into a new destination that the orphaned reader cannot touch.
run_probe()
{
    local attempt
    for attempt in 1 2 3; do
        OUT=out$attempt
        rm -rf "$OUT"
        "$WINE_LOADER" "$READER_INTERRUPT_PROBE_EXE" "$1" big.z "$OUT\\A\\d" \
            "$(windows_path "$UNVELMOR_EXE")" -d "$OUT" - </dev/null >probe.out 2>probe.err
        PROBE_CODE=$?
        PROBE_LINE=$(tr -d '\r' <probe.out | grep '^exit ')
        [ "$PROBE_CODE" -ge 128 ] && [ -z "$PROBE_LINE" ] || return 0
        echo "$1: the probe was killed by signal $((PROBE_CODE - 128)); run again"
    done
}

tried=0
for mode in ctrl-c terminate ctrl-break ctrl-c terminate; do
    run_probe "$mode"
    case $PROBE_CODE in
    0) ;;
    4)
        # Wine 8 sends no CTRL_BREAK_EVENT: the probe ended the program with
        # TerminateProcess instead.
        [ "$mode" = ctrl-break ] || fail "$mode: the event was not sent: $(cat probe.err)"
        echo "NOT CHECKED: this Wine does not send CTRL_BREAK_EVENT ($(grep -v '^exit' probe.err))"
        ;;
    *) fail "$mode: probe exit $PROBE_CODE: $(cat probe.err)" ;;
    esac
    # TerminateProcess gives its own code; an event, the code of Ctrl+C.
    case $mode/$PROBE_CODE in
    terminate/* | */4) expected="exit 99" ;;
    *) expected="exit 3221225786" ;;
    esac
    [ "$PROBE_LINE" = "$expected" ] || fail "$mode: $PROBE_LINE, expected $expected"
    [ -d "$OUT/A/d" ] || fail "$mode: no folder $OUT/A/d"
    [ -z "$(ls -A "$OUT/A/d")" ] || fail "$mode: left in $OUT/A/d: $(ls -A "$OUT/A/d")"
    echo "$mode: $PROBE_LINE, nothing left in $OUT/A/d"
    tried=$((tried + 1))
done

run_probe none
[ "$PROBE_CODE" = 0 ] && [ "$PROBE_LINE" = "exit 0" ] ||
    fail "fed to the end: probe exit $PROBE_CODE, $PROBE_LINE $(cat probe.err)"
[ "$(ls -A "$OUT/A/d")" = big ] || fail "fed to the end: $OUT/A/d holds $(ls -A "$OUT/A/d")"
cmp "$OUT/A/d/big" noise.bin || fail "fed to the end: the file differs"
echo "$tried interrupted runs left nothing; one fed to the end wrote the file"
