#!/usr/bin/env bash
# scripts/sample.sh, the README's first command, on a machine without what
# the build needs: it installs just that (the build set of
# scripts/install-deps.sh) before it calls cmake, and installs nothing when
# all is there. dpkg, apt-get and cmake are stand-ins that write down how
# they were called; the stand-in cmake stops the script there.
#
# Usage: sample_test.sh SOURCE_FOLDER
set -u
source_folder=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

stubs=$(mktemp -d) || fail "no temporary folder"
trap 'rm -rf "$stubs"' EXIT
for tool in apt-get cmake dpkg; do
    printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$tool" >"$stubs/$tool"
done
echo 'exit 1' >>"$stubs/cmake"
printf '#!/bin/sh\nexec "$@"\n' >"$stubs/sudo"
# Every package missing, or every one installed, as STUB_INSTALLED says.
printf '#!/bin/sh\n[ "$STUB_INSTALLED" = yes ] && printf "install ok installed"\nexit 0\n' \
    >"$stubs/dpkg-query"
chmod +x "$stubs"/*

expected_missing="apt-get update -qq
apt-get install -y -qq --no-install-recommends cmake g++ make zlib1g-dev python3
cmake -S . -B build-sample -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF"
expected_there="cmake -S . -B build-sample -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF"
for installed in no yes; do
    expected=$expected_missing
    [ "$installed" = yes ] && expected=$expected_there
    : >"$stubs/calls"
    CALLS=$stubs/calls STUB_INSTALLED=$installed PATH="$stubs:$PATH" \
        bash "$source_folder/scripts/sample.sh" >"$stubs/out" 2>&1
    [ $? -ne 0 ] || fail "installed=$installed: the stand-in cmake did not stop the script"
    [ "$(cat "$stubs/calls")" = "$expected" ] ||
        fail "installed=$installed: the calls were:$(printf '\n')$(cat "$stubs/calls")
output: $(cat "$stubs/out")"
done
echo "sample.sh installs the build set where it is missing, and nothing where it is there"
