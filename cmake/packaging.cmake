# What a user installs, and the packages CPack makes of it:
#   Linux:   velmor_VERSION_amd64.deb  (cpack -G DEB in a Linux build)
#   Windows: velmor-VERSION-win32.zip  (cpack -G ZIP in the 32-bit cross-build)
# scripts/package.sh makes both. Included last, once every program's target
# exists.

set(VELMOR_MAINTAINER "the VELMOR developers <velmor@example.org>")
set(CPACK_PACKAGE_NAME velmor)
set(CPACK_PACKAGE_VENDOR "the VELMOR developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pack folders into one archive")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The programs, README.txt and LICENSE.txt at the top of the zip; the text
  # files with CR LF line ends, as Windows' own tools expect.
  install(TARGETS velmor RUNTIME DESTINATION .)
  set(readme_parts README.txt.in)
  if(TARGET unvelmor)
    install(TARGETS unvelmor RUNTIME DESTINATION .)
    list(APPEND readme_parts README-unvelmor.txt.in)
  endif()
  list(APPEND readme_parts README-end.txt.in)

  set(readme_text "")
  foreach(part ${readme_parts})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/${part}
                   ${CMAKE_CURRENT_BINARY_DIR}/package/${part} @ONLY)
    file(READ ${CMAKE_CURRENT_BINARY_DIR}/package/${part} part_text)
    string(APPEND readme_text "${part_text}")
  endforeach()
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
  file(READ ${PROJECT_SOURCE_DIR}/packaging/zlib-license.txt zlib_text)
  set(license_text "${license_text}\n\n${zlib_text}")
  foreach(name readme license)
    string(REPLACE "\r\n" "\n" ${name}_text "${${name}_text}")
    string(REPLACE "\n" "\r\n" ${name}_text "${${name}_text}")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/package/README.txt "${readme_text}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/package/LICENSE.txt "${license_text}")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/README.txt
                ${CMAKE_CURRENT_BINARY_DIR}/package/LICENSE.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME velmor-${PROJECT_VERSION}-win32)
  # The entries in a fixed order, with fixed dates and modes.
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/rewrite_zip.cmake)
  set(CPACK_VELMOR_PYTHON ${Python3_EXECUTABLE})
  set(CPACK_VELMOR_REWRITE_ZIP ${PROJECT_SOURCE_DIR}/tools/rewrite_zip.py)
else()
  # Both programs, their man pages (gzipped without a name or time, so
  # that every build makes the same bytes), their bash completion, the
  # copyright, the changelog and the documents of docs/, which the man pages
  # name in their folder.
  include(GNUInstallDirs)
  set(VELMOR_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
  # Folders made 0755: CMake makes them through the umask, so it must let
  # that through (scripts/package.sh sets 022).
  set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  install(TARGETS velmor unvelmor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(package_dir ${CMAKE_CURRENT_BINARY_DIR}/package)
  set(man_pages "")
  foreach(page velmor unvelmor)
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.in ${package_dir}/man1/${page}.1 @ONLY)
    add_custom_command(
      OUTPUT ${package_dir}/${page}.1.gz
      COMMAND sh -c "gzip -9nc <\"$0\" >\"$1\"" ${package_dir}/man1/${page}.1 ${package_dir}/${page}.1.gz
      DEPENDS ${package_dir}/man1/${page}.1
      VERBATIM)
    list(APPEND man_pages ${package_dir}/${page}.1.gz)
  endforeach()
  add_custom_command(
    OUTPUT ${package_dir}/changelog.gz
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/make_debian_changelog.py
            ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_VERSION} ${VELMOR_MAINTAINER}
            ${package_dir}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/tools/make_debian_changelog.py
    VERBATIM)
  add_custom_target(velmor_documents ALL DEPENDS ${man_pages} ${package_dir}/changelog.gz)

  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  file(GLOB documents ${PROJECT_SOURCE_DIR}/docs/*.md)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${package_dir}/changelog.gz ${documents}
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # One file completes both programs: bash-completion loads it by the
  # command's name, so it is installed as velmor and linked as unvelmor.
  file(MAKE_DIRECTORY ${package_dir}/completion)
  file(CREATE_LINK velmor ${package_dir}/completion/unvelmor SYMBOLIC)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/velmor
                ${package_dir}/completion/unvelmor
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELMOR_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The package's long description; CPack puts the summary above it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"velmor packs the folders named on its command line into one archive,
VELMORED.Z, every file compressed with zlib at level 9, and logs what it
packed in VELMOR.LOG. unvelmor tests, lists and extracts such archives
without writing outside the folder it is given.")
  # Dependencies are what dpkg-shlibdeps finds the programs need.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
