# unvelmor.exe says what the Linux reader says where the reading is the
# same: -v, -qq, the whole name in -l, damage naming its entry once, a name
# that decodes to U+0000 refused, a folder entry over a file. Where Windows
# differs in kind, the outcome is the same: -p to a pipe whose reader has
# gone stops quietly with 4, and a -d folder that cannot be made names the
# first folder that could not be made, with Windows' reason. Standard input
# from NUL is an empty archive, as /dev/null is on Linux.
source "$(dirname "$0")/common.sh"
require_windows_reader
require_command diff diffutils
enter_work_folder unvelmor_messages

make_archive plain.z <<'PYTHON'
archive(folder("A", b"docs"), entry("A", 0, b"docs\\a.txt", b"hello" * 100),
        entry("B", 1, b"b.txt", b"bee"))
PYTHON
# The second entry's stream cut short: its damage is said once, naming it.
make_archive cut.z <<'PYTHON'
archive(entry("A", 0, b"a", b"first"), entry("A", 0, b"b", bytes(range(256)) * 40))[:-30]
PYTHON
# "+AAA-" is U+0000 in UTF-7 (Windows' code page 65000).
make_archive zero.z <<'PYTHON'
archive(entry("A", 0, b"a+AAA-b", b"x"), entry("A", 0, b"c", b"z"))
PYTHON

for row in "-v" "--version" "-qq -l plain.z" "-qq -t plain.z" "-l plain.z" "-t plain.z" \
    "-l plain.z A/docs/" "-t cut.z" "-qq -t cut.z" "-p cut.z"; do
    # shellcheck disable=SC2086
    expect_same_reading "unvelmor $row" $row
done
grep -c '^unvelmor: A\\b in cut.z is damaged at offset ' wine.err | grep -qx 1 &&
    [ "$(grep -c . wine.err)" = 1 ] || fail "-p cut.z: $(cat wine.err)"
run_reader_windows -v
grep -qxE 'unvelmor [0-9]+\.[0-9]+\.[0-9]+' wine.out || fail "-v: $(cat wine.out)"
echo "-v, -qq, -l's whole names and damage said once, naming its entry: as the Linux reader"

# Standard input that is a character device but no console is read as
# the archive: /dev/null, and cmd's NUL, are empty, as /dev/null is on
# Linux ("- is empty", 2). Only a console is a terminal.
expect_same_reading "-t - </dev/null" -t -
[ "$LINUX_CODE" = 2 ] && [ "$(cat linux.err)" = "unvelmor: - is empty" ] ||
    fail "the Linux reader on -t - </dev/null: exit $LINUX_CODE: $(cat linux.err)"
reader=$(windows_path "$UNVELMOR_EXE")
for mode in -t -l -p; do
    "$WINE_LOADER" cmd /c "$reader $mode - <NUL" </dev/null >nul.out 2>nul.err
    code=$?
    [ "$code" = 2 ] && cmp -s nul.err linux.err && [ ! -s nul.out ] ||
        fail "$mode - <NUL: exit $code: $(cat nul.err)"
done
echo "standard input from /dev/null or NUL is an empty archive, as on Linux"

# "/?" asks for the help, as of any Windows program, wherever an option may
# stand; after "--" it names an archive.
"$UNVELMOR" --help >help.txt
expect_help()
{
    run_reader_windows "$@"
    [ "$WINE_CODE" = 0 ] && cmp -s wine.out help.txt && [ ! -s wine.err ] ||
        fail "$*: exit $WINE_CODE:$(printf '\n')$(cat wine.out wine.err)"
}
expect_help "/?"
expect_help -t plain.z "/?"
run_reader_windows -t -- "/?"
[ "$WINE_CODE" = 2 ] && grep -q '^unvelmor: cannot open /?: ' wine.err ||
    fail "-- /?: exit $WINE_CODE $(cat wine.err)"
echo "/? shows the help; after -- it is an archive's name"

# extract_in_both WHAT CODE WINDOWS_CODE_PAGE LINUX_CODE_PAGE ARCHIVE: both
# readers extract ARCHIVE into out/ of windows/ and linux/ (made before),
# each exits CODE and both say the same on standard error (windows/err.txt).
extract_in_both()
{
    local what=$1 code=$2 windows_code linux_code
    (cd windows && "$WINE_LOADER" "$UNVELMOR_EXE" -C "$3" -q -d out "../$5" >out.txt 2>err.txt)
    windows_code=$?
    (cd linux && "$UNVELMOR" -C "$4" -q -d out "../$5" >out.txt 2>err.txt)
    linux_code=$?
    [ "$windows_code" = "$code" ] && [ "$linux_code" = "$code" ] ||
        fail "$what: exit $windows_code, Linux $linux_code"
    expect_windows_lines "$what" out linux/err.txt windows/err.txt
}

# U+0000 in a decoded name (UTF-7 is 65000 on Windows): skipped, nothing
# made for it.
rm -rf windows linux && mkdir windows linux
extract_in_both U+0000 3 65000 UTF-7 zero.z
grep -qF 'the name holds U+0000, which no file name can hold' windows/err.txt ||
    fail "U+0000: $(cat windows/err.txt)"
[ "$(cd windows/out/A && ls)" = c ] || fail "U+0000: $(ls -R windows/out)"
echo "a name that decodes to U+0000 is refused, as on Linux"

# A folder entry where a file is.
rm -rf windows linux && mkdir -p windows/out/A/docs linux/out/A/docs
printf 'mine' >windows/out/A/docs/a.txt && printf 'mine' >linux/out/A/docs/a.txt ||
    fail "cannot write the files in the way"
make_archive over.z <<'PYTHON'
archive(folder("A", b"docs\\a.txt"), entry("A", 0, b"docs\\a.txt\\in", b"x"))
PYTHON
extract_in_both "over a file" 3 1252 1252 over.z
grep -qxF 'unvelmor: skipped A\docs\a.txt: out\A\docs\a.txt is a file' windows/err.txt ||
    fail "over a file: $(cat windows/err.txt)"
[ "$(cat windows/out/A/docs/a.txt)" = mine ] || fail "over a file: the file changed"
echo "a folder entry over a file says it is a file"

# -p to a pipe whose reader has gone: Windows fails the write (ERROR_NO_DATA;
# Wine ERROR_PIPE_NOT_CONNECTED); the run stops there, without a word.
make_archive big.z <<'PYTHON'
archive(*[entry("A", 0, b"f%d" % i, bytes(range(256)) * 4000) for i in range(8)])
PYTHON
{ "$WINE_LOADER" "$UNVELMOR_EXE" -p big.z </dev/null 2>pipe.err; echo $? >pipe.code; } |
    head -c 10 >/dev/null
[ "$(cat pipe.code)" = 4 ] || fail "-p to a closed pipe: exit $(cat pipe.code): $(cat pipe.err)"
[ ! -s pipe.err ] || fail "-p to a closed pipe said: $(cat pipe.err)"
echo "-p to a closed pipe stops quietly with 4"

# -d that cannot be made: the first folder that could not be, as given,
# and why. (Wine runs as root here, so a name Windows refuses stands in for
# a folder without permission.)
folders=('new\x<y\z' 'new/x?y' 'made/deeper/x|y/z' 'plain.z\out')
shown=('new\x<y' 'new/x?y' 'made/deeper/x|y' 'plain.z\out')
for i in "${!folders[@]}"; do
    run_reader_windows -d "${folders[i]}" plain.z
    [ "$WINE_CODE" = 4 ] || fail "-d ${folders[i]}: exit $WINE_CODE"
    said=$(cat wine.err)
    prefix="unvelmor: cannot make the folder ${shown[i]}: "
    [ "${said#"$prefix"}" != "$said" ] && [ -n "${said#"$prefix"}" ] &&
        [ "$(grep -c . wine.err)" = 1 ] || fail "-d ${folders[i]}: $said"
done
echo "-d that cannot be made names the first folder that could not be, and why"
