# unvelmor.exe decodes names as the Linux reader does: -C 932 (a
# double-byte code page, with a second byte 5C that is no separator),
# -C 65001 and -C UTF-8, names that do not decode, an unknown code page,
# and by default the system's ANSI code page: 1252 where Wine's locale
# gives it, 932 on a Japanese system (ja_JP, made into the work folder).
# Listing, test, extraction lines and trees are compared byte for byte.
source "$(dirname "$0")/common.sh"
require_windows_reader
require_command diff diffutils
require_command localedef locales
enter_work_folder unvelmor_code_pages

make_archive 932.z <<'PYTHON'
archive(folder("A", "表示".encode("cp932")),
        entry("A", 0, "表示\\ファイル.txt".encode("cp932"), b"932"),
        entry("A", 1, "ソフト\\予定表".encode("cp932"), b"5C inside"),
        entry("A", 0, b"bad\x81\x7f", b"does not decode"),
        entry("B", 0, b"plain.txt", b"ascii"))
PYTHON
make_archive utf8.z <<'PYTHON'
archive(folder("A", "Жук".encode()), entry("A", 0, "Жук\\ёж 😀.txt".encode(), b"utf-8"),
        entry("A", 0, "中文\\名字".encode(), b"cjk"), entry("A", 0, b"bad\xc3(", b"no"))
PYTHON
make_archive 1252.z <<'PYTHON'
archive(folder("A", "café".encode("cp1252")), entry("A", 0, "café\\€uro ÆØ.txt".encode("cp1252"), b"1252"),
        entry("A", 0, b"undefined \x81\x8d\x8f\x90\x9d", b"c1"))
PYTHON

# compare_readers WHAT [OPTION...] ARCHIVE: -l, -t and extraction alike.
compare_readers()
{
    local what=$1
    shift
    local archive=${*: -1}
    local options=("${@:1:$#-1}")
    expect_same_reading "$what -l" -l "${options[@]}" "$archive"
    expect_same_reading "$what -t" -t "${options[@]}" "$archive"
    rm -rf windows linux && mkdir windows linux
    (cd windows && run_reader_windows "${options[@]}" -d out "../$archive" && echo "$WINE_CODE" >code)
    (cd linux && run_reader_linux "${options[@]}" -d out "../$archive" && echo "$LINUX_CODE" >code)
    cmp -s linux/code windows/code || fail "$what: exit $(cat windows/code), not $(cat linux/code)"
    expect_windows_lines "$what" out linux/linux.out windows/wine.out
    expect_windows_lines "$what, messages" out linux/linux.err windows/wine.err
    diff -r linux/out windows/out >/dev/null && [ "$(list_tree windows/out)" = "$(list_tree linux/out)" ] ||
        fail "$what: the trees differ:$(printf '\n')$(diff <(list_tree linux/out) <(list_tree windows/out))"
    chmod -R u+w windows linux
    echo "$what: the same listing, test, lines and tree (exit $(cat windows/code))"
}

compare_readers "-C 932" -C 932 932.z
compare_readers "-C cp932" -C cp932 932.z
compare_readers "-C 65001" -C 65001 utf8.z
compare_readers "-C UTF-8" -C UTF-8 utf8.z
compare_readers "1252 by default" 1252.z
compare_readers "-C 1252" -C 1252 1252.z
expect_same_reading "-C nonsense" -l -C nonsense 1252.z
[ "$WINE_CODE" = 1 ] || fail "-C nonsense: exit $WINE_CODE"
echo "-C nonsense: the same usage error"

# A Japanese system: its ANSI code page, 932, is the default.
mkdir locale && localedef -i ja_JP -f UTF-8 locale/ja_JP.UTF-8 >/dev/null 2>&1 ||
    fail "localedef cannot make ja_JP.UTF-8"
{ LOCPATH=$PWD/locale LC_ALL=ja_JP.UTF-8 run_reader_windows -l 932.z; } 2>/dev/null
run_reader_linux -l -C 932 932.z
[ "$WINE_CODE" = "$LINUX_CODE" ] && cmp -s wine.out linux.out ||
    fail "932 by default: exit $WINE_CODE:$(printf '\n')$(diff linux.out wine.out)"
echo "on a Japanese system 932 is the default"
