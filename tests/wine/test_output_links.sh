# Hard links at VELMOR.LOG and VELMORED.Z under Wine: what they lead to stays
# byte for byte. A second name at the log means no log; one at the archive
# is removed by the start-up delete (the name only), and the run writes a
# new archive, the Linux program's.
#
# Symbolic links cannot be tried here: Wine 8 follows a Unix symbolic link
# even when asked not to (FILE_FLAG_OPEN_REPARSE_POINT), and its
# CreateSymbolicLinkW makes no link. The Linux program's tests cover them.
source "$(dirname "$0")/common.sh"
require_windows_program
enter_work_folder output_links
make_worked_example
run_linux A=data
expect_exit_code 0 "linux run"
mv VELMORED.Z linux.z && rm -f VELMOR.LOG

NOTES_HEX=$(printf 'precious notes' | od -An -tx1 -v | tr -d ' \n')

# at the name(s) | exit code | log written
CASES=(
    "VELMOR.LOG|0|no"
    "VELMORED.Z|0|yes"
    "VELMOR.LOG VELMORED.Z|0|no"
)
for row in "${CASES[@]}"; do
    IFS='|' read -r names code logged <<<"$row"
    rm -f VELMOR.LOG VELMORED.Z notes*.txt
    for name in $names; do
        printf 'precious notes' >"notes-$name.txt" && ln "notes-$name.txt" "$name" ||
            fail "cannot link $name"
    done
    run_windows A=data
    expect_exit_code "$code" "[$names]"
    for name in $names; do
        expect_hex "notes-$name.txt" "$NOTES_HEX" "[$names] the target of $name"
    done
    cmp VELMORED.Z linux.z || fail "[$names]: the archive is not the Linux program's"
    if [ "$logged" = yes ]; then
        grep -q '1 files packed' VELMOR.LOG || fail "[$names]: no log"
    else
        expect_hex VELMOR.LOG "$NOTES_HEX" "[$names] the log's name"
    fi
done
echo "all ${#CASES[@]} link cases leave the targets whole"
