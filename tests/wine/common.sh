# Shared by the Wine tests: the tools they need, their work folders and
# small helpers. Sourced, never run. The tests' environment (set by CTest)
# names the programs and the Wine prefix:
#   VELMOR_SOURCE_DIR  the source tree
#   VELMOR_EXE         the cross-built velmor.exe, 32-bit or 64-bit
#   VELMOR_LINUX       the Linux program, for comparison
#   UNVELMOR           the Linux reader
#   VELMOR_WINE_DIR    where Wine keeps its loaders and servers
#   WINE_LOADER        the loader for VELMOR_EXE: wine (32-bit) or wine64
#   WINE_BITS          32 or 64, the width of VELMOR_EXE
#   WINEPREFIX         the prefix shared by the tests (see start_prefix.sh)
#   CONVERT_PROBE_EXE, CONVERT_PROBE_LINUX  the conversion probe, both builds
#   INTERRUPT_PROBE_EXE  starts velmor.exe and ends it (interrupt_probe.cpp)
#   WINE_TEST_WORK     where each test makes its own folder
set -u

# The folder of these scripts, whatever the current one.
WINE_TEST_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

export WINEDEBUG=-all
# Wine takes the ANSI code page from the locale; C.UTF-8 gives 1252.
export LC_ALL=C.UTF-8

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

# A missing tool fails the test: these tests are never skipped.
require_command()
{
    command -v "$1" >/dev/null 2>&1 || fail "'$1' not found; install the Debian package(s): $2"
}

# The Debian packages that bring each part of Wine.
WINE_PACKAGES="wine wine32:i386 wine64"

require_executable()
{
    [ -x "$1" ] || fail "'$1' not found; install the Debian package(s): $2"
}

# The 64-bit server serves the shared prefix and programs of both widths.
WINE_SERVER=${VELMOR_WINE_DIR:-/usr/lib/wine}/wineserver64

require_wine()
{
    require_executable "${WINE_LOADER:-}" "$WINE_PACKAGES"
    require_executable "$WINE_SERVER" "$WINE_PACKAGES"
    [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] || fail "no Wine prefix at '${WINEPREFIX:-}'"
}

require_file()
{
    [ -f "$1" ] || fail "missing $1"
}

# What every test that runs velmor.exe needs.
require_windows_program()
{
    require_wine
    require_file "$VELMOR_EXE"
}

# A fresh, empty work folder for this test, made the current directory.
enter_work_folder()
{
    local folder="$WINE_TEST_WORK/$1"
    rm -rf "$folder"
    mkdir -p "$folder" || fail "cannot make $folder"
    cd "$folder" || fail "cannot enter $folder"
}

# The bytes of a file as one string of lower-case hex digits.
hex_of()
{
    od -An -tx1 -v "$1" | tr -d ' \n'
}

# expect_hex FILE HEX WHAT: the file holds exactly these bytes.
expect_hex()
{
    [ -f "$1" ] || fail "$3: $1 was not written"
    local actual
    actual=$(hex_of "$1")
    [ "$actual" = "$2" ] || fail "$3: $1 holds $actual, expected $2"
}

# The Windows form of an absolute POSIX path: Wine maps drive Z: to /.
windows_path()
{
    local path="${1//\//\\}"
    printf 'Z:%s' "$path"
}

# run_windows ARG...: runs velmor.exe under Wine in the current folder, its
# output kept in wine.out and wine.err; the exit code in $EXIT_CODE. The
# loader is named directly: Debian's "wine" script picks the 32-bit one
# whenever it is installed.
run_windows()
{
    "$WINE_LOADER" "$VELMOR_EXE" "$@" </dev/null >wine.out 2>wine.err
    EXIT_CODE=$?
    # Under load Wine has once failed to start the program at all: exit 1,
    # nothing printed, and no log, which the program makes before anything
    # else. Such a start is tried once more; the program gives the same
    # result every time it runs, so the second try hides nothing of it.
    if [ "$EXIT_CODE" != 0 ] && [ ! -e VELMOR.LOG ] && [ ! -s wine.err ]; then
        echo "wine: exit $EXIT_CODE and no log; starting the program once more" >&2
        "$WINE_LOADER" "$VELMOR_EXE" "$@" </dev/null >wine.out 2>wine.err
        EXIT_CODE=$?
    fi
}

# run_linux ARG...: the same with the Linux program.
run_linux()
{
    "$VELMOR_LINUX" "$@" </dev/null >linux.out 2>linux.err
    EXIT_CODE=$?
}

expect_exit_code()
{
    [ "$EXIT_CODE" = "$1" ] || fail "$2: exit code $EXIT_CODE, expected $1"
}

# The log's bytes for lines given with ";" between them: the byte-order
# mark, then each line and CR LF.
log_hex_of_lines()
{
    local lines
    IFS=';' read -r -a lines <<<"$1"
    { printf '\xEF\xBB\xBF' && printf '%s\r\n' "${lines[@]}"; } | od -An -tx1 -v | tr -d ' \n'
}

# The worked example: data\docs\a.txt holding "hello".
make_worked_example()
{
    mkdir -p data/docs && printf 'hello' >data/docs/a.txt || fail "cannot make the example tree"
}

# Its archive, field by field: the archive header ("CB", 2 entries); the
# folder entry (header length 25, volume A, folder attribute, sizes 0, name
# "docs"); the file entry (length 31, size 5, 13 bytes compressed, name
# "docs\a.txt"); the zlib stream of "hello" at level 9.
WORKED_EXAMPLE_ARCHIVE_HEX=$(printf '%s' \
    4342 0002 00000000 \
    0019 41 10 00000000 00000000 0000000000000000 646f637300 \
    001f 41 00 00000005 0000000d 0000000000000000 646f63735c612e74787400 \
    78dacb48cdc9c90700062c0215)

# The reader on both systems: unvelmor.exe under Wine and the Linux
# unvelmor, run in the current folder with the same arguments, their output
# in wine.out/wine.err and linux.out/linux.err, their exit codes in
# $WINE_CODE and $LINUX_CODE.
require_windows_reader()
{
    require_wine
    require_file "$UNVELMOR_EXE"
    require_executable "${UNVELMOR:-}" "(the build's own unvelmor)"
}

run_reader_windows()
{
    "$WINE_LOADER" "$UNVELMOR_EXE" "$@" </dev/null >wine.out 2>wine.err
    WINE_CODE=$?
}

run_reader_linux()
{
    "$UNVELMOR" "$@" </dev/null >linux.out 2>linux.err
    LINUX_CODE=$?
}

# expect_same_reading WHAT ARG...: both readers give the same exit code and
# the same bytes on standard output and standard error.
expect_same_reading()
{
    local what=$1
    shift
    run_reader_windows "$@"
    run_reader_linux "$@"
    [ "$WINE_CODE" = "$LINUX_CODE" ] ||
        fail "$what: unvelmor.exe exits $WINE_CODE, unvelmor $LINUX_CODE: $(cat wine.err)"
    cmp -s wine.out linux.out ||
        fail "$what: standard output differs:$(printf '\n')$(diff linux.out wine.out | head -20)"
    cmp -s wine.err linux.err ||
        fail "$what: standard error differs:$(printf '\n')$(diff linux.err wine.err | head -20)"
}

# windows_lines DESTINATION <LINES: the Linux reader's lines as unvelmor.exe
# writes them, with "\" throughout every path below DESTINATION: the rest of
# a progress line ("ARCHIVE => PATH"), and in a message the path up to the
# space that ends it (no test names a path with a space in a message).
windows_lines()
{
    python3 -c '
import sys
destination = sys.argv[1].encode()
for line in sys.stdin.buffer.read().splitlines(True):
    head, arrow, path = line.partition(b" => ")
    if arrow:
        line = head + arrow + path.replace(b"/", b"\\")
    else:
        words = line.split(b" ")
        line = b" ".join(w.replace(b"/", b"\\") if w.startswith(destination + b"/") else w
                         for w in words)
    sys.stdout.buffer.write(line)
' "$1"
}

# expect_windows_lines WHAT DESTINATION LINUX_FILE WINDOWS_FILE: unvelmor.exe
# wrote the Linux reader's lines, in its own form (windows_lines).
expect_windows_lines()
{
    windows_lines "$2" <"$3" | cmp -s - "$4" ||
        fail "$1: the lines differ:$(printf '\n')$(windows_lines "$2" <"$3" | diff - "$4" | head -20)"
}

# make_archive FILE: an archive from the Python lines on standard input,
# with archive(), entry() and folder() of tests/e2e/archive_bytes.py; the
# last expression's value is written.
make_archive()
{
    local file=$1
    PYTHONPATH="$VELMOR_SOURCE_DIR/tests/e2e" python3 -c "
import sys
from archive_bytes import archive, entry, folder
sys.stdout.buffer.write(eval(sys.stdin.read()))" >"$file" || fail "cannot make $file"
}

# What a folder holds, one line per item: its type, a file's permissions,
# and its path. Wine ignores FILE_ATTRIBUTE_READONLY on folders (it leaves
# the folder's permissions as they are), so a folder's are left out.
list_tree()
{
    (cd "$1" && find . -mindepth 1 \( -type d -printf 'd %p\n' \) -o -printf '%y %m %p\n' | sort)
}
