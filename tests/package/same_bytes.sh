#!/usr/bin/env bash
# Two builds of the packages (the OUTPUT_FOLDERs of two scripts/package.sh
# runs) must be the same bytes: the .deb, the zip, and velmor.exe and
# unvelmor.exe as linked; and no program of either build, before stripping,
# may hold a folder of either build (its sources or its output). On a
# difference it says which file and which of its members differ: with
# diffoscope where it is installed, else with cmp and both listings.
#
#   bash tests/package/same_bytes.sh FIRST_FOLDER SECOND_FOLDER
set -u
fail() { echo "FAIL: $*" >&2; exit 1; }
[ $# -eq 2 ] || fail "usage: same_bytes.sh FIRST_FOLDER SECOND_FOLDER"
first=$(cd "$1" && pwd) || fail "no folder $1"
second=$(cd "$2" && pwd) || fail "no folder $2"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$first/linux/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $first/linux/CMakeCache.txt"
scratch=$(mktemp -d) || fail "no temporary folder"
trap 'rm -rf "$scratch"' EXIT

# Both unpacked side by side: which members differ, and how their listings do.
explain()
{
    local a=$1 b=$2 side
    cmp "$a" "$b"
    rm -rf "$scratch/1" "$scratch/2"
    mkdir "$scratch/1" "$scratch/2"
    case $a in
        *.deb)
            diff <(ar tv "$a") <(ar tv "$b")
            (cd "$scratch/1" && ar x "$a") && (cd "$scratch/2" && ar x "$b") || return
            for side in 1 2; do
                for tarball in "$scratch/$side"/*.tar.*; do
                    mkdir "${tarball%%.tar.*}"
                    tar -xf "$tarball" -C "${tarball%%.tar.*}"
                    tar -tvf "$tarball" --full-time >"${tarball%%.tar.*}.list"
                done
            done
            diff -r "$scratch/1" "$scratch/2" ;;
        *.zip)
            diff <(zipinfo -v "$a" | tail -n +2) <(zipinfo -v "$b" | tail -n +2)
            unzip -q "$a" -d "$scratch/1" && unzip -q "$b" -d "$scratch/2" &&
                diff -r "$scratch/1" "$scratch/2" ;;
        *)
            echo "bytes that differ (byte number from 1, octal values):"
            cmp -l "$a" "$b" | head -n 20 ;;
    esac
}

different=""
for file in "velmor_${version}_amd64.deb" "velmor-${version}-win32.zip" win32/velmor.exe \
            win32/unvelmor.exe; do
    [ -f "$first/$file" ] || fail "no $first/$file"
    [ -f "$second/$file" ] || fail "no $second/$file"
    if cmp -s "$first/$file" "$second/$file"; then
        echo "the same: $file ($(stat -c %s "$first/$file") bytes)"
        continue
    fi
    different="$different $file"
    echo "DIFFERENT: $file"
    if command -v diffoscope >/dev/null 2>&1; then
        diffoscope --text - "$first/$file" "$second/$file" | head -n 400
    else
        explain "$first/$file" "$second/$file"
    fi
done

# The folders of both builds, in the programs of both.
folders=()
for build in "$first" "$second"; do
    folders+=("$build")
    folders+=("$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/linux/CMakeCache.txt")")
done
for build in "$first" "$second"; do
    for program in linux/velmor linux/unvelmor win32/velmor.exe win32/unvelmor.exe; do
        for folder in "${folders[@]}"; do
            [ -n "$folder" ] || fail "no source folder in $build/linux/CMakeCache.txt"
            if grep -qF "$folder" "$build/$program"; then
                different="$different $build/$program"
                echo "DIFFERENT: $build/$program holds the folder $folder"
            fi
        done
    done
done

[ -z "$different" ] || fail "the two builds differ:$different"
echo "two builds, the same bytes: the .deb, the zip, velmor.exe and unvelmor.exe"
