# Cross-builds velmor.exe, unvelmor.exe and the probes for Windows with one of
# the mingw-w64 toolchain files, as a fixture of the Wine tests.
#   build_windows.sh SOURCE_DIR TOOLCHAIN_NAME PROGRAM_BUILD_DIR PROBE_BUILD_DIR
# TOOLCHAIN_NAME is mingw-i686 (the 32-bit product) or mingw-x86_64 (its
# 64-bit twin).
set -u
source_dir=$1
toolchain_name=$2
program_dir=$3
probe_dir=$4
cmake_command=${CMAKE_COMMAND:-cmake}

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

case $toolchain_name in
    mingw-i686) triplet=i686-w64-mingw32 package=g++-mingw-w64-i686 ;;
    mingw-x86_64) triplet=x86_64-w64-mingw32 package=g++-mingw-w64-x86-64 ;;
    *) fail "unknown toolchain '$toolchain_name'" ;;
esac

for tool in "$triplet-gcc" "$triplet-g++" "$triplet-windres"; do
    command -v "$tool" >/dev/null 2>&1 ||
        fail "'$tool' not found; install the Debian package $package"
done
[ -f "/usr/$triplet/lib/libz.a" ] ||
    fail "no zlib for $triplet; install the Debian package libz-mingw-w64-dev"

toolchain=$source_dir/cmake/$toolchain_name.cmake
"$cmake_command" -S "$source_dir" -B "$program_dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release || fail "configuring the Windows program"
"$cmake_command" --build "$program_dir" -j2 || fail "building the Windows program"
[ -f "$program_dir/velmor.exe" ] || fail "the build made no velmor.exe"
[ -f "$program_dir/unvelmor.exe" ] || fail "the build made no unvelmor.exe"
"$cmake_command" --build "$program_dir" -j2 --target unvelmor_probe ||
    fail "building the reader's probe"

"$cmake_command" -S "$source_dir/tests/wine/probe" -B "$probe_dir" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release ||
    fail "configuring the conversion probe"
"$cmake_command" --build "$probe_dir" -j2 || fail "building the conversion probe"
[ -f "$probe_dir/convert_probe.exe" ] || fail "the build made no convert_probe.exe"
[ -f "$probe_dir/interrupt_probe.exe" ] || fail "the build made no interrupt_probe.exe"
[ -f "$probe_dir/reader_interrupt_probe.exe" ] ||
    fail "the build made no reader_interrupt_probe.exe"
