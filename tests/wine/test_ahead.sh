# The workers that compress ahead in the Windows program: five roots, one
# file each (so that no folder's order of listing can matter), of sizes that
# take every road: one byte, some KiB, several rounds of deflate, random
# bytes, and a file too large to be held ahead, which the run packs itself.
# The archive is the Linux program's, byte for byte, with its workers off.
source "$(dirname "$0")/common.sh"
require_windows_program
enter_work_folder ahead

text_of() { # BYTES: text that deflate shrinks, but not to nothing
    awk -v n="$1" 'BEGIN { for (i = 0; s < n; i++) { line = "entry " (i * 7919 % 100003) " of the file\n"; printf "%s", line; s += length(line) } }' |
        head -c "$1"
}
mkdir -p r1 r2/deep/er r3 r4 r5 || fail "cannot make the tree"
printf 'x' >r1/one || fail "cannot write r1/one"
text_of 70000 >r2/deep/er/text || fail "cannot write r2"
text_of 2600000 >r3/rounds || fail "cannot write r3"
head -c 300000 /dev/urandom >r4/noise || fail "cannot write r4"
text_of 4000000 >r5/large || fail "cannot write r5"

run_windows A=r1 B=r2 C=r3 D=r4 E=r5
expect_exit_code 0 "windows run"
tail -c 17 VELMOR.LOG | grep -q '^5 files packed' || fail "windows log: $(tail -c 100 VELMOR.LOG)"
mv VELMORED.Z windows.z

VELMOR_TEST_CORES=1 run_linux A=r1 B=r2 C=r3 D=r4 E=r5
expect_exit_code 0 "linux run"
cmp VELMORED.Z windows.z || fail "the Linux and Windows archives differ"
echo "the Windows program, with its workers where Wine reports several processors, gives the same archive"
