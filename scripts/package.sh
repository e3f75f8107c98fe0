#!/usr/bin/env bash
# Makes the two packages with CPack, into OUTPUT_FOLDER (default
# build-package):
#   velmor_VERSION_amd64.deb   from a Linux build, with Debian's build flags
#   velmor-VERSION-win32.zip   from the 32-bit Windows cross-build
#
#   bash scripts/package.sh [OUTPUT_FOLDER]
#
# Two runs on the same commit give the same bytes, whatever the folders, the
# umask, the time zone or the time of day: every time in the packages is
# SOURCE_DATE_EPOCH, which is the last commit's time unless it is set
# already (without git: the date of CHANGELOG.md's newest section).
#
# Needs what scripts/install-deps.sh installs (dpkg-dev for dpkg-shlibdeps
# and dpkg-buildflags, the mingw-w64 toolchain and its zlib).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
# The folders CMake and CPack make take their modes from the umask.
umask 022
mkdir -p "${1:-build-package}"
out=$(cd "${1:-build-package}" && pwd)

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    if [ -e .git ]; then
        SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
    else
        newest=$(sed -n '/^## [^ ]* (\([0-9-]*\))$/{s//\1/p;q}' CHANGELOG.md)
        SOURCE_DATE_EPOCH=$(date -u -d "$newest" +%s)
    fi
fi
export SOURCE_DATE_EPOCH

# Debian's flags for a package, every hardening feature on.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# Installed below /usr, so that the man pages name the documents' folder
# of the package.
cmake -S "$source_dir" -B "$out/linux" -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    >"$out/linux-configure.log"
cmake --build "$out/linux" -j2
(cd "$out/linux" && cpack -G DEB)

cmake -S "$source_dir" -B "$out/win32" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release >"$out/win32-configure.log"
cmake --build "$out/win32" -j2
(cd "$out/win32" && cpack -G ZIP)

rm -f "$out"/*.deb "$out"/*.zip
mv "$out"/linux/velmor_*_amd64.deb "$out"/win32/velmor-*-win32.zip "$out"/
ls -l "$out"/*.deb "$out"/*.zip
