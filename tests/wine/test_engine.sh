# The deflate engine in the Windows program: one large file (text, random
# bytes, a long run of one byte, text again) goes to the engine where Wine
# reports several processors. Its archive is the Linux program's, byte for
# byte, both with zlib alone (one processor) and with the engine.
source "$(dirname "$0")/common.sh"
require_windows_program
enter_work_folder engine

text_of() { # BYTES: text that deflate shrinks, but not to nothing
    awk -v n="$1" 'BEGIN { for (i = 0; s < n; i++) { line = "entry " (i * 7919 % 100003) " of the file\n"; printf "%s", line; s += length(line) } }' |
        head -c "$1"
}
mkdir -p big || fail "cannot make the tree"
{
    text_of 5000000
    head -c 2000000 /dev/urandom
    head -c 3000000 /dev/zero
    text_of 2500001
} >big/large || fail "cannot write big/large"

run_windows A=big
expect_exit_code 0 "windows run"
tail -c 17 VELMOR.LOG | grep -q '^1 files packed' || fail "windows log: $(tail -c 100 VELMOR.LOG)"
mv VELMORED.Z windows.z

VELMOR_TEST_CORES=1 run_linux A=big
expect_exit_code 0 "linux run with zlib alone"
cmp VELMORED.Z windows.z || fail "the Windows archive differs from the Linux program's with zlib"
VELMOR_TEST_CORES=2 run_linux A=big
expect_exit_code 0 "linux run with the engine"
cmp VELMORED.Z windows.z || fail "the Windows archive differs from the Linux program's with the engine"
echo "the Windows program's archive of a large file is the Linux program's, with zlib and with the engine"
