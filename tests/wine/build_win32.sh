# Cross-builds velmor.exe and the conversion probe for 32-bit Windows with
# the mingw-w64 toolchain file, as a fixture of the Wine tests.
#   build_win32.sh SOURCE_DIR PROGRAM_BUILD_DIR PROBE_BUILD_DIR
set -u
source_dir=$1
program_dir=$2
probe_dir=$3
cmake_command=${CMAKE_COMMAND:-cmake}

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

for tool in i686-w64-mingw32-gcc i686-w64-mingw32-g++ i686-w64-mingw32-windres; do
    command -v "$tool" >/dev/null 2>&1 ||
        fail "'$tool' not found; install the Debian package g++-mingw-w64-i686"
done
[ -f /usr/i686-w64-mingw32/lib/libz.a ] ||
    fail "no zlib for mingw-w64; install the Debian package libz-mingw-w64-dev"

toolchain=$source_dir/cmake/mingw-i686.cmake
"$cmake_command" -S "$source_dir" -B "$program_dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release || fail "configuring the Windows program"
"$cmake_command" --build "$program_dir" -j2 || fail "building the Windows program"
[ -f "$program_dir/velmor.exe" ] || fail "the build made no velmor.exe"

"$cmake_command" -S "$source_dir/tests/wine/probe" -B "$probe_dir" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release ||
    fail "configuring the conversion probe"
"$cmake_command" --build "$probe_dir" -j2 || fail "building the conversion probe"
[ -f "$probe_dir/convert_probe.exe" ] || fail "the build made no convert_probe.exe"
