# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain
# (g++-mingw-w64-x86-64) and its zlib (libz-mingw-w64-dev). The same sources
# as the 32-bit product; this build is its test twin on machines that cannot
# run 32-bit programs, and a convenience on 64-bit Windows:
#
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
#         -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-win64
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
