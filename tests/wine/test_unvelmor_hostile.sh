# Names that Windows would read as something else are skipped with 3 and
# nothing is made for them: device names, characters Windows does not
# allow, a component ending in "." or a space (which Windows' own name
# clean-up would drop, so that ".. " reaches ".." through other programs),
# a short name standing for another item. A reparse point on the way is
# never followed: Wine cannot make one, so unvelmor_probe.exe has the
# destination take a named folder for one (fault injection).
source "$(dirname "$0")/common.sh"
require_windows_reader
require_file "$UNVELMOR_PROBE_EXE"
enter_work_folder unvelmor_hostile

DEVICE='a component is a device name on Windows (CON, NUL, COM1, ...)'
CHARACTER='the name holds a character Windows does not allow (< > " | ? *)'
COLON='the name holds ":" (a stream or a drive on Windows)'
ENDING='a component ends in "." or a space, which Windows drops'
CONTROL='the name holds a control character'

# name in the archive (a Python bytes literal) # name as the message shows it # reason
CASES=(
    "b'CON'#CON#$DEVICE"
    "b'con'#con#$DEVICE"
    "b'Con.txt'#Con.txt#$DEVICE"
    "b'nul.tar.gz'#nul.tar.gz#$DEVICE"
    "b'AUX'#AUX#$DEVICE"
    "b'prn.'#prn.#$ENDING"
    "b'dir\\\\PRN\\\\f'#dir\\PRN\\f#$DEVICE"
    "b'NUL \\\\f'#NUL \\f#$ENDING"
    "b'nul .txt'#nul .txt#$DEVICE"
    "b'COM0'#COM0#$DEVICE"
    "b'com9.log'#com9.log#$DEVICE"
    "b'LPT1'#LPT1#$DEVICE"
    "b'lpt0'#lpt0#$DEVICE"
    "b'COM\\xb9'#COM¹#$DEVICE"
    "b'LPT\\xb2.x'#LPT².x#$DEVICE"
    "b'lpt\\xb3'#lpt³#$DEVICE"
    "b'CONIN\$'#CONIN\$#$DEVICE"
    "b'conout\$.txt'#conout\$.txt#$DEVICE"
    "b'a:b'#a:b#$COLON"
    "b'f:stream:\$DATA'#f:stream:\$DATA#$COLON"
    "b'C:\\\\x'#C:\\x#$COLON"
    "b'dir\\\\x:y\\\\f'#dir\\x:y\\f#$COLON"
    "b'lt<'#lt<#$CHARACTER"
    "b'gt>'#gt>#$CHARACTER"
    "b'q\"q'#q\"q#$CHARACTER"
    "b'p|p'#p|p#$CHARACTER"
    "b'what?'#what?#$CHARACTER"
    "b'star*'#star*#$CHARACTER"
    "b'dot.'#dot.#$ENDING"
    "b'space '#space #$ENDING"
    "b'.. '#.. #$ENDING"
    "b'...'#...#$ENDING"
    "b'dir.\\\\f'#dir.\\f#$ENDING"
    "b'dir \\\\f'#dir \\f#$ENDING"
    "b'c\\x01c'#c�c#$CONTROL"
    "b'tab\\tx'#tab�x#$CONTROL"
    "b'x\\x1f'#x�#$CONTROL"
)

# One archive holds them all, then a good file; the messages come in order.
entries=
expected=
for row in "${CASES[@]}"; do
    IFS='#' read -r name shown reason <<<"$row"
    entries+="entry(\"A\", 0, $name, b\"evil\"), "
    expected+="unvelmor: skipped A\\$shown: $reason"$'\n'
done
make_archive hostile.z <<PYTHON
archive(${entries}entry("A", 0, b"ok", b"good"))
PYTHON
for option in "" -o; do
    rm -rf out
    run_reader_windows $option -d out hostile.z
    [ "$WINE_CODE" = 3 ] || fail "hostile names $option: exit $WINE_CODE: $(cat wine.err)"
    [ "$(cat wine.err)"$'\n' = "$expected" ] ||
        fail "hostile names $option:$(printf '\n')$(diff <(printf '%s' "$expected") wine.err)"
    [ "$(list_tree out)" = "$(printf 'd ./A\nf 644 ./A/ok')" ] ||
        fail "hostile names $option: the destination holds:$(printf '\n')$(list_tree out)"
done
echo "${#CASES[@]} names Windows would misread: each skipped with 3, nothing made"

# A short name for an existing folder or file: refused, for a folder and for
# a file, with or without -o; the long names are untouched.
make_archive long.z <<'PYTHON'
archive(folder("A", b"Long Folder Name"), entry("A", 0, b"Long File Name.txt", b"kept"))
PYTHON
rm -rf out
run_reader_windows -d out long.z
[ "$WINE_CODE" = 0 ] || fail "long names: exit $WINE_CODE $(cat wine.err)"
short_path()
{
    "$WINE_LOADER" winepath.exe -s "$(windows_path "$PWD/out/A/$1")" 2>/dev/null | tr -d '\r' |
        sed 's/.*\\//'
}
short_folder=$(short_path 'Long Folder Name')
short_file=$(short_path 'Long File Name.txt')
[ -n "$short_folder" ] && [ "$short_folder" != 'Long Folder Name' ] &&
    [ -n "$short_file" ] && [ "$short_file" != 'Long File Name.txt' ] ||
    fail "no short names: '$short_folder' '$short_file'"
make_archive alias.z <<PYTHON
archive(entry("A", 0, b"$short_folder\\\\evil", b"evil"), folder("A", b"$short_folder\\\\new"),
        entry("A", 0, b"$short_file", b"evil"))
PYTHON
for option in "" -o; do
    run_reader_windows $option -d out alias.z
    [ "$WINE_CODE" = 3 ] || fail "short names $option: exit $WINE_CODE $(cat wine.err)"
    expected="unvelmor: skipped A\\$short_folder\\evil: out\\A\\$short_folder\\evil opens an item of another name (a short name)
unvelmor: skipped A\\$short_folder\\new: out\\A\\$short_folder\\new opens an item of another name (a short name)
unvelmor: skipped A\\$short_file: out\\A\\$short_file opens an item of another name (a short name)"
    [ "$(cat wine.err)" = "$expected" ] || fail "short names $option: said '$(cat wine.err)'"
    [ "$(list_tree out)" = "$(printf 'd ./A\nd ./A/Long Folder Name\nf 644 ./A/Long File Name.txt')" ] ||
        fail "short names $option: the destination holds:$(printf '\n')$(list_tree out)"
    [ "$(cat 'out/A/Long File Name.txt')" = kept ] || fail "short names $option: the file changed"
done
echo "short names ($short_folder, $short_file) are refused, with and without -o"

# A reparse point on the way (taken for one by the probe): nothing made
# through it, at any depth, with or without -o; a file at a reparse point
# is an existing file.
make_archive through.z <<'PYTHON'
archive(folder("A", b"link"), folder("A", b"plain"), folder("A", b"plain\\link"),
        entry("A", 0, b"plain\\link\\f", b"evil"), folder("A", b"plain\\link\\deeper"),
        entry("A", 0, b"link\\f", b"evil"), entry("A", 0, b"ok", b"good"))
PYTHON
rm -rf out
run_reader_windows -d out through.z
[ "$WINE_CODE" = 0 ] || fail "reparse: the plain run: exit $WINE_CODE $(cat wine.err)"
rm -f out/A/link/f out/A/plain/link/f out/A/ok && rmdir out/A/plain/link/deeper || fail "reparse: cleaning"
before=$(list_tree out)
for option in "" -o; do
    "$WINE_LOADER" "$UNVELMOR_PROBE_EXE" --pretend-reparse LINK $option -d out through.z \
        </dev/null >probe.out 2>probe.err
    code=$?
    [ "$code" = 3 ] || fail "reparse $option: exit $code $(cat probe.err)"
    expected='unvelmor: skipped A\link: out\A\link goes through a link or a file
unvelmor: skipped A\plain\link: out\A\plain\link goes through a link or a file
unvelmor: skipped A\plain\link\f: out\A\plain\link\f goes through a link or a file
unvelmor: skipped A\plain\link\deeper: out\A\plain\link\deeper goes through a link or a file
unvelmor: skipped A\link\f: out\A\link\f goes through a link or a file'
    [ "$(cat probe.err)" = "$expected" ] || fail "reparse $option: said '$(cat probe.err)'"
    [ "$(list_tree out)" = "$(printf '%s\nf 644 ./A/ok' "$before")" ] ||
        fail "reparse $option: the destination holds:$(printf '\n')$(list_tree out)"
    rm out/A/ok
done
make_archive leaf.z <<'PYTHON'
archive(entry("A", 0, b"link", b"new"))
PYTHON
rm -rf out && mkdir -p out/A && printf old >out/A/link
"$WINE_LOADER" "$UNVELMOR_PROBE_EXE" --pretend-reparse link -d out leaf.z </dev/null >probe.out 2>probe.err
code=$?
[ "$code" = 3 ] && [ "$(cat probe.err)" = 'unvelmor: skipped A\link: out\A\link exists (-o replaces it)' ] &&
    [ "$(cat out/A/link)" = old ] || fail "reparse at the file: exit $code $(cat probe.err)"
echo "no folder taken for a reparse point is gone through (fault injection: Wine makes none)"
