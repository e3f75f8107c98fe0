# unvelmor.exe reads ordinary archives as the Linux reader does: the
# sample, a mixed tree (names with code page 1252 letters, empty and
# read-only files and folders, a file of several buffers, two volumes) and
# a tree whose paths pass 260 UTF-16 units. -l, -t and -p give the same
# bytes, extraction the same lines and the same tree, files read-only where
# the archive says so. (Folders are made read-only through their handles
# too, but Wine ignores that attribute on folders: not checked here.)
source "$(dirname "$0")/common.sh"
require_windows_reader
require_executable "${VELMOR_LINUX:-}" "(the build's own velmor)"
require_command diff diffutils
enter_work_folder unvelmor_trees

pack()
{
    "$VELMOR_LINUX" "$@" >/dev/null 2>&1 || fail "velmor $*"
    rm -f VELMOR.LOG
}

# The sample.
pack A="$VELMOR_SOURCE_DIR/sample/tree" && mv VELMORED.Z sample.z

# A mixed tree on two volumes.
mkdir -p mixed/caf$'\u00e9'/$'\u00c6r\u00f8' mixed/'empty folder' mixed/locked/inner other/deep/er ||
    fail "cannot make the tree"
printf '1252 letters\n' >mixed/caf$'\u00e9'/$'\u00c6r\u00f8'/$'na\u00efve \u20acuro.txt'
: >mixed/'empty file'
head -c 300000 /dev/urandom >mixed/noise.bin
seq 1 50000 >mixed/numbers.txt
printf 'read-only\n' >mixed/locked.txt && chmod 444 mixed/locked.txt
printf 'inside\n' >mixed/locked/inner/f && chmod 555 mixed/locked
printf 'deep\n' >other/deep/er/f
pack A=mixed B=other && mv VELMORED.Z mixed.z
chmod 755 mixed/locked

# Paths past 260 units: 200 and 51 letters below a work folder of some
# length, in a destination two hundred letters deep.
long_folder=$(printf 'f%.0s' $(seq 200))
long_name=$(printf 'n%.0s' $(seq 51))
make_archive long.z <<PYTHON
archive(folder("C", b"$long_folder"), entry("C", 0, b"$long_folder\\\\$long_name", b"far\\n"))
PYTHON
deep_destination=$(printf 'd%.0s' $(seq 200))

for archive in sample.z mixed.z long.z; do
    expect_same_reading "$archive -l" -l "$archive"
    expect_same_reading "$archive -t" -t "$archive"
    expect_same_reading "$archive -p" -p "$archive"
    destination=out-${archive%.z}
    [ "$archive" = long.z ] && destination=$deep_destination/out
    rm -rf windows linux
    mkdir windows linux
    (cd windows && run_reader_windows -d "$destination" "../$archive" && echo "$WINE_CODE" >code)
    (cd linux && run_reader_linux -d "$destination" "../$archive" && echo "$LINUX_CODE" >code)
    cmp -s linux/code windows/code || fail "$archive -d: exit $(cat windows/code), not $(cat linux/code)"
    expect_windows_lines "$archive -d" "$destination" linux/linux.out windows/wine.out
    expect_windows_lines "$archive -d, messages" "$destination" linux/linux.err windows/wine.err
    rm windows/wine.* windows/code linux/linux.* linux/code
    diff -r linux/"$destination" windows/"$destination" >/dev/null ||
        fail "$archive: the extracted trees differ: $(diff -r linux windows | head)"
    [ "$(list_tree windows)" = "$(list_tree linux)" ] ||
        fail "$archive: types or permissions differ:$(printf '\n')$(diff <(list_tree linux) <(list_tree windows))"
    echo "$archive: the same listing, test, contents, lines and tree ($(list_tree windows | wc -l) items)"
    chmod -R u+w windows linux
done
[ "$(cat "windows/$deep_destination/out/C/$long_folder/$long_name")" = far ] ||
    fail "the long path's file"
units=$(($(printf '%s' "$(windows_path "$PWD")/windows/$deep_destination/out/C" | wc -c) + 1 + 200 + 1 + 51))
[ "$units" -gt 260 ] || fail "the long path has only $units units"
echo "a path of $units units is written in full"

# Names that differ only in case are one file on Windows: the second is an
# existing file, skipped (3), or written over it with -o; either way the
# lines name it, and its folders, as they landed first, and so does a folder
# made below a folder of another case.
make_archive case.z <<'PYTHON'
archive(folder("A", b"Docs"), entry("A", 0, b"Docs\\Read.me", b"first"),
        entry("A", 0, b"docs\\READ.ME", b"second"), entry("A", 0, b"DOCS\\new\\f", b"new"))
PYTHON
rm -rf out
run_reader_windows -d out case.z
[ "$WINE_CODE" = 3 ] || fail "case: exit $WINE_CODE"
[ "$(cat wine.out)" = 'case.z => out\A\
case.z => out\A\Docs\
case.z => out\A\Docs\Read.me
case.z => out\A\Docs\new\
case.z => out\A\Docs\new\f
2 files extracted, 1 skipped' ] || fail "case: the lines: $(cat wine.out)"
[ "$(cat wine.err)" = 'unvelmor: skipped A\docs\READ.ME: out\A\Docs\Read.me exists (-o replaces it)' ] ||
    fail "case: $(cat wine.err)"
[ "$(ls out/A/Docs)" = "$(printf 'Read.me\nnew')" ] && [ "$(cat out/A/Docs/Read.me)" = first ] ||
    fail "case: the first file is not kept: $(ls -R out)"
run_reader_windows -o -d out case.z
[ "$WINE_CODE" = 0 ] || fail "case -o: exit $WINE_CODE $(cat wine.err)"
[ "$(cat wine.out)" = 'case.z => out\A\Docs\Read.me
case.z => out\A\Docs\Read.me
case.z => out\A\Docs\new\f
3 files extracted' ] || fail "case -o: the lines: $(cat wine.out)"
[ "$(ls out/A/Docs)" = "$(printf 'Read.me\nnew')" ] && [ "$(cat out/A/Docs/Read.me)" = second ] ||
    fail "case -o: $(ls -R out)"
echo "names that differ in case are one file: skipped, or replaced with -o, named as they landed"

# A folder given with "\" or "/": the lines write "\" throughout.
for given in 'deep\out' 'deep/out'; do
    rm -rf deep
    run_reader_windows -d "$given" sample.z
    [ "$WINE_CODE" = 0 ] && [ "$(head -n 1 wine.out)" = 'sample.z => deep\out\A\' ] &&
        [ "$(grep -c '^sample.z => deep\\out\\A\\[^/]*$' wine.out)" = "$(($(wc -l <wine.out) - 1))" ] ||
        fail "-d $given: $(cat wine.out)"
done
echo "the lines write the -d folder with \\ as well"

# Both streams into one file (2>&1): the messages stand among the lines
# where they were written, as with the Linux reader.
make_archive order.z <<'PYTHON'
archive(folder("A", b"d"), entry("A", 0, b"d\\f", b"first"), entry("A", 0, b"d\\f", b"again"),
        entry("A", 0, b"d\\..\\up", b"refused"), entry("A", 0, b"g", b"last"))
PYTHON
rm -rf windows linux && mkdir windows linux
(cd windows && "$WINE_LOADER" "$UNVELMOR_EXE" -d out ../order.z '*' nothing >both.txt 2>&1)
(cd linux && "$UNVELMOR" -d out ../order.z '*' nothing >both.txt 2>&1)
expect_windows_lines "2>&1: the order" out linux/both.txt windows/both.txt
grep -c '^unvelmor: ' windows/both.txt | grep -qx 3 || fail "2>&1: $(cat windows/both.txt)"
echo "2>&1 keeps the order of lines and messages"
