# The reader for Windows: unvelmor.exe, a console-subsystem program (cmd
# waits for it and its output can be redirected) whose entry is wmain, with
# the packer's manifest, icon and a version record of its own, linked
# statically like velmor.exe: no DLL beyond the system's. Included from
# unvelmor/CMakeLists.txt.

set(WINDOWS_RESOURCE_DIR ${PROJECT_SOURCE_DIR}/platform/windows)
set(UNVELMOR_ICON ${CMAKE_CURRENT_BINARY_DIR}/unvelmor.ico)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${UNVELMOR_ICON}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/make_icon.py ${UNVELMOR_ICON}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_icon.py
  COMMENT "Drawing unvelmor.ico"
  VERBATIM)
# The version record's numbers and text, from the project's version (windres
# loses the quotes of a string given as a definition).
set(UNVELMOR_VERSION_HEADER ${CMAKE_CURRENT_BINARY_DIR}/unvelmor_version.h)
file(CONFIGURE OUTPUT ${UNVELMOR_VERSION_HEADER} CONTENT
"#define UNVELMOR_VERSION_NUMBERS ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0
#define UNVELMOR_VERSION_TEXT \"${PROJECT_VERSION}.0\"
")
set_source_files_properties(${WINDOWS_RESOURCE_DIR}/unvelmor.rc PROPERTIES
  OBJECT_DEPENDS "${UNVELMOR_VERSION_HEADER};${UNVELMOR_ICON};${WINDOWS_RESOURCE_DIR}/velmor.manifest;${WINDOWS_RESOURCE_DIR}/resource.h")

add_executable(unvelmor main_windows.cpp console_windows.cpp ${WINDOWS_RESOURCE_DIR}/unvelmor.rc ${UNVELMOR_ICON})
target_include_directories(unvelmor PRIVATE ${WINDOWS_RESOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(unvelmor PRIVATE unvelmor_code kernel32)
set_target_properties(unvelmor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
# -municode: the run-time start-up calls wmain with the UTF-16 command line.
# Subsystem 6.0: the imports came with Vista (SetFileInformationByHandle,
# GetFinalPathNameByHandleW, CompareStringOrdinal, InitOnceExecuteOnce).
target_link_options(unvelmor PRIVATE -municode -mconsole
                    -Wl,--major-subsystem-version,6,--minor-subsystem-version,0
                    -static -static-libgcc -static-libstdc++)

# The same reader with the tests' fault injection within reach, for the Wine
# tests only (--target unvelmor_probe): unvelmor_probe.exe takes
# "--pretend-reparse NAME" before the reader's arguments.
add_executable(unvelmor_probe EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tests/wine/unvelmor_probe.cpp
               console_windows.cpp)
target_include_directories(unvelmor_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(unvelmor_probe PRIVATE unvelmor_code kernel32)
set_target_properties(unvelmor_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
target_link_options(unvelmor_probe PRIVATE -municode -mconsole -static -static-libgcc
                    -static-libstdc++)
