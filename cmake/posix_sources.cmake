# The POSIX platform layer's sources without its main() (platform/posix_main.cpp),
# relative to the project's root: one list for the programs' build, the
# engine's i386 test and the fuzzers'.
set(POSIX_PLATFORM_SOURCES
  platform/posix_paths.cpp
  platform/posix_open.cpp
  platform/posix_file_io.cpp
  platform/posix_share.cpp
  platform/posix_delete.cpp
  platform/posix_folders.cpp
  platform/posix_console.cpp
  platform/posix_text.cpp
  platform/posix_process.cpp
  platform/posix_threads.cpp)
