# The part of the mingw-w64 cross builds that does not depend on the target
# processor. Included by mingw-i686.cmake and mingw-x86_64.cmake after they
# set MINGW_TRIPLET and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# Headers and libraries come from the target's tree only; build tools from
# the host.
set(MINGW_ROOT /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib goes into the executable: the archive, not the import library of
# zlib1.dll, so that velmor.exe needs no DLL beyond the system's.
if(NOT ZLIB_LIBRARY AND EXISTS ${MINGW_ROOT}/lib/libz.a)
  set(ZLIB_LIBRARY ${MINGW_ROOT}/lib/libz.a CACHE FILEPATH "zlib, linked statically")
endif()

# No link time in the PE header (TimeDateStamp 0), so that two builds of a
# commit give the same velmor.exe and unvelmor.exe; windres already writes
# 0 as the time of the resource directory.
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,--no-insert-timestamp)
