# The Windows program: a GUI-subsystem executable (the 32-bit product or its
# 64-bit twin) whose entry is wWinMain (in the logic), with its resources,
# linked statically so that it runs alone on any Windows: no zlib,
# libstdc++, libgcc or winpthread DLL.
# The logic calls the system directly; there is no platform source to add.

set(WINDOWS_RESOURCE_DIR ${PROJECT_SOURCE_DIR}/platform/windows)
set(ICON_GENERATOR ${PROJECT_SOURCE_DIR}/tools/make_icon.py)
set(VELMOR_ICON ${CMAKE_CURRENT_BINARY_DIR}/velmor.ico)

# The icon is drawn by a script at build time rather than kept as a binary.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${VELMOR_ICON}
  COMMAND Python3::Interpreter ${ICON_GENERATOR} ${VELMOR_ICON}
  DEPENDS ${ICON_GENERATOR}
  COMMENT "Drawing velmor.ico"
  VERBATIM)

# windres finds the icon and the manifest through the include path; the
# resource script is compiled again when either changes. The icon is also a
# source of the target so that it is drawn first.
set_source_files_properties(${WINDOWS_RESOURCE_DIR}/velmor.rc PROPERTIES
  OBJECT_DEPENDS "${VELMOR_ICON};${WINDOWS_RESOURCE_DIR}/velmor.manifest;${WINDOWS_RESOURCE_DIR}/resource.h")

add_executable(velmor WIN32 ${WINDOWS_RESOURCE_DIR}/velmor.rc ${VELMOR_ICON})
target_include_directories(velmor PRIVATE ${WINDOWS_RESOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(velmor PRIVATE velmor_logic user32 shell32 kernel32)

if(MINGW)
  # -municode: the run-time start-up calls wWinMain; -mwindows: GUI subsystem.
  # The start-up code comes last on the link line, after the logic's
  # library has been searched, so wWinMain is asked for up front to pull
  # driver.cpp in. Its symbol is decorated on 32-bit Windows (stdcall, 16
  # bytes of arguments) and plain on 64-bit Windows.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(ENTRY_SYMBOL _wWinMain@16)
  else()
    set(ENTRY_SYMBOL wWinMain)
  endif()
  # The subsystem version is the Windows the imports need: 6.0, since the
  # workers' condition variables came with Vista. A Windows older than it
  # refuses the program at once instead of failing to find an import.
  target_link_options(velmor PRIVATE -municode -mwindows -Wl,--undefined=${ENTRY_SYMBOL}
                      -Wl,--major-subsystem-version,6,--minor-subsystem-version,0
                      -static -static-libgcc -static-libstdc++)
endif()
