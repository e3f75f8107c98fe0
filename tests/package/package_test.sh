#!/usr/bin/env bash
# Makes both packages with scripts/package.sh and checks them as a user gets
# them:
# - a second build at the same time, from a copy of the sources in another
#   folder, with another umask, time zone and locale, gives the same bytes
#   (tests/package/same_bytes.sh);
# - both man pages pass mandoc's lint with nothing to say;
# - lintian finds no error in the .deb (it prints whatever it finds);
# - the .deb installs with dpkg -i; velmor and unvelmor run from the PATH on
#   the sample tree, unvelmor's extraction equals the tree, man velmor and
#   man unvelmor render and the documents they name are there, bash's
#   completion loader finds the completion of both; dpkg -r and dpkg -P
#   leave none of its files;
# - the zip holds the programs, README.txt and LICENSE.txt (CR LF, zlib's
#   notice, the start "" /wait line); its velmor.exe under Wine packs the
#   sample tree into the same archive as the installed Linux program, and
#   its unvelmor.exe tests that archive.
# A missing tool fails. Installing needs root (CI runs as root) or sudo.
#
#   bash tests/package/package_test.sh [OUTPUT_FOLDER]
set -u
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
out_arg=${1:-$source_dir/build-package}
wine_dir=${VELMOR_WINE_DIR:-/usr/lib/wine}
export WINEDEBUG=-all LC_ALL=C.UTF-8

fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in lintian:lintian mandoc:mandoc makewhatis:mandoc man:man-db unzip:unzip \
            dpkg-shlibdeps:dpkg-dev cpack:cmake; do
    command -v "${tool%%:*}" >/dev/null 2>&1 ||
        fail "'${tool%%:*}' not found; install the Debian package ${tool#*:}"
done
[ -x "$wine_dir/wine" ] && [ -x "$wine_dir/wineserver64" ] ||
    fail "no Wine in $wine_dir; install the Debian packages wine wine32:i386 wine64"
completion_loader=/usr/share/bash-completion/bash_completion
[ -f "$completion_loader" ] || fail "no $completion_loader; install the Debian package bash-completion"

as_root=""
if [ "$(id -u)" -ne 0 ]; then
    sudo -n true 2>/dev/null || fail "installing the package needs root or sudo"
    as_root="sudo -n"
fi
dpkg-query -W -f='${Status}' velmor 2>/dev/null | grep -q "installed" &&
    fail "a velmor package is installed already; remove it (dpkg -P velmor) first"

work=$(mktemp -d) || fail "no temporary folder"
second_build=""
cleanup()
{
    [ -z "$second_build" ] || wait "$second_build"
    if dpkg-query -W -f='${Status}' velmor 2>/dev/null | grep -q "installed"; then
        $as_root dpkg -P velmor >/dev/null 2>&1
    fi
    if [ -d "$work/prefix" ]; then
        WINEPREFIX=$work/prefix "$wine_dir/wineserver64" -k >/dev/null 2>&1
        WINEPREFIX=$work/prefix "$wine_dir/wineserver64" -w >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The second build, beside the first: the sources copied to another folder,
# without git (so the first build's time is handed over), another umask,
# time zone and locale.
copy=$work/second/velmor-sources
mkdir -p "$copy" || fail "cannot make $copy"
tar -C "$source_dir" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$copy" -xf - ||
    fail "cannot copy the sources to $copy"
epoch=${SOURCE_DATE_EPOCH:-}
if [ -z "$epoch" ] && [ -e "$source_dir/.git" ]; then
    epoch=$(git -C "$source_dir" log -1 --format=%ct) || fail "no time of the last commit"
fi
(umask 077 && cd "$copy" && SOURCE_DATE_EPOCH=$epoch TZ=NPT-5:45 LC_ALL=C \
    bash scripts/package.sh "$work/second/packages") >"$work/second.log" 2>&1 &
second_build=$!

bash "$source_dir/scripts/package.sh" "$out_arg" || fail "scripts/package.sh failed"
out=$(cd "$out_arg" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/linux/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $out/linux/CMakeCache.txt"
deb=$out/velmor_${version}_amd64.deb
zip=$out/velmor-${version}-win32.zip
[ -f "$deb" ] || fail "no $deb"
[ -f "$zip" ] || fail "no $zip"

wait "$second_build" || fail "the second build failed: $(tail -n 30 "$work/second.log")"
second_build=""
bash "$source_dir/tests/package/same_bytes.sh" "$out" "$work/second/packages" ||
    fail "two builds of the same sources differ"

# The man pages as packaged, linted where each finds the other.
mkdir -p "$work/man/man1" || fail "cannot make $work/man"
cp "$out"/linux/package/man1/*.1 "$work/man/man1/" || fail "no configured man pages"
makewhatis "$work/man" || fail "makewhatis $work/man"
lint=$(mandoc -T lint -W style -M "$work/man" "$work"/man/man1/*.1 2>&1)
[ -z "$lint" ] || fail "mandoc -T lint: $lint"
echo "mandoc -T lint: nothing to say on velmor.1 and unvelmor.1"

# lintian exits non-zero on an error.
lintian --display-level ">=pedantic" --fail-on error "$deb" 2>&1 | grep -v '^running with root' |
    tee "$work/lintian.txt"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian found errors in $deb"
echo "lintian: no error ($(grep -c . "$work/lintian.txt") lines above)"

# Installed for real.
$as_root dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"
dpkg-query -L velmor | sort >"$work/files.txt"
for program in velmor unvelmor; do
    [ "$(command -v $program)" = "/usr/bin/$program" ] ||
        fail "$program on the PATH is '$(command -v $program)', not /usr/bin/$program"
done
mkdir "$work/linux" && cd "$work/linux" || fail "cannot make $work/linux"
velmor A="$source_dir/sample/tree" >velmor.out 2>&1 || fail "velmor from the PATH: $(cat velmor.out)"
unvelmor -t VELMORED.Z >unvelmor.out 2>&1 || fail "unvelmor -t: $(cat unvelmor.out)"
unvelmor -q -d out VELMORED.Z >unvelmor.out 2>&1 || fail "unvelmor -d: $(cat unvelmor.out)"
diff -r out/A "$source_dir/sample/tree" || fail "the extracted tree differs from sample/tree"
for page in velmor unvelmor; do
    MANPAGER=cat MANWIDTH=80 man "$page" >"$work/$page.man" 2>&1 || fail "man $page: $(cat "$work/$page.man")"
    grep -q "VELMORED.Z" "$work/$page.man" || fail "man $page shows no page: $(head -5 "$work/$page.man")"
    tr -s ' \n' '  ' <"$work/$page.man" | grep -q "describes VELMOR $version[.]" ||
        fail "man $page does not name version $version"
    documents=$(grep -o '/usr/share/doc/velmor/[a-z]*[.]md' "$work/$page.man")
    [ -n "$documents" ] || fail "man $page names no document in /usr/share/doc/velmor"
    for document in $documents; do
        grep -qx "$document" "$work/files.txt" || fail "man $page names $document, which is not installed"
    done
    completion=$(bash --norc --noprofile -c '. "$1"; _completion_loader "$2"; complete -p "$2"' bash \
                 "$completion_loader" "$page" 2>&1)
    [ "$completion" = "complete -F _$page $page" ] ||
        fail "bash-completion's loader does not find the completion of $page: $completion"
done
echo "installed: velmor and unvelmor ran from the PATH on the sample tree; man velmor and man unvelmor render;"
echo "  the documents they name are there; bash-completion loads both completions"

$as_root dpkg -r velmor >"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.log")"
$as_root dpkg -P velmor >"$work/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg.log")"
dpkg-query -W velmor >/dev/null 2>&1 && fail "dpkg still knows velmor after dpkg -P"
left=""
while read -r path; do
    # Folders such as /usr/bin are shared; everything of the package's own is gone.
    if [ -e "$path" ] && { [ ! -d "$path" ] || [ "$path" = /usr/share/doc/velmor ]; }; then
        left="$left $path"
    fi
done <"$work/files.txt"
[ -z "$left" ] || fail "left after dpkg -P:$left"
[ "$(grep -c . "$work/files.txt")" -ge 8 ] || fail "dpkg listed too few files: $(cat "$work/files.txt")"
echo "removed: none of the $(grep -c . "$work/files.txt") paths the package listed is left"

# The zip.
mkdir "$work/zip" && cd "$work/zip" && unzip -q "$zip" || fail "cannot unpack $zip"
folder=$work/zip/velmor-$version-win32
contents=$(cd "$folder" && ls | sort | tr '\n' ' ')
case $contents in
    "LICENSE.txt README.txt unvelmor.exe velmor.exe ") ;;
    *) fail "the zip holds: $contents" ;;
esac
for text in README.txt LICENSE.txt; do
    [ "$(grep -c $'\r$' "$folder/$text")" -eq "$(wc -l <"$folder/$text")" ] &&
        ! grep -q $'[^\r]$' <(tail -c 1 "$folder/$text") ||
        fail "$text does not end every line with CR LF"
done
grep -q "MIT License" "$folder/LICENSE.txt" || fail "LICENSE.txt holds no MIT license"
grep -q "Jean-loup Gailly and Mark Adler" "$folder/LICENSE.txt" || fail "LICENSE.txt holds no zlib notice"
grep -q "VELMOR $version" "$folder/README.txt" || fail "README.txt does not name version $version"
# A quoted program path would be start's window title.
grep -q '^    start "" /wait "[^"]*\\velmor.exe" A=' "$folder/README.txt" ||
    fail "README.txt does not show start \"\" /wait \"...\\velmor.exe\" A=..."

answer=$(python3 "$source_dir/tests/wine/detect_32bit.py" "$wine_dir") ||
    fail "whether this machine runs 32-bit programs is unknown: $answer"
case $answer in
    no:*)
        echo "the zip's 32-bit programs are not run: this machine does not run 32-bit programs (${answer#no: })"
        exit 0 ;;
esac
export WINEPREFIX=$work/prefix
VELMOR_WINE_DIR=$wine_dir bash "$source_dir/tests/wine/start_prefix.sh" || fail "no Wine prefix"
mkdir "$work/windows" && cd "$work/windows" || fail "cannot make $work/windows"
root="Z:${source_dir//\//\\}\\sample\\tree"
"$wine_dir/wine" "$folder/velmor.exe" "A=$root" </dev/null >wine.out 2>&1 ||
    fail "velmor.exe under Wine: exit $?: $(cat wine.out)"
cmp VELMORED.Z "$work/linux/VELMORED.Z" || fail "velmor.exe's archive differs from the Linux program's"
"$wine_dir/wine" "$folder/unvelmor.exe" -t VELMORED.Z </dev/null >unvelmor.out 2>&1 ||
    fail "unvelmor.exe -t under Wine: exit $?: $(cat unvelmor.out)"
echo "zip: $contents; velmor.exe and unvelmor.exe ran under Wine on the sample tree, the archive equal to the Linux program's"
