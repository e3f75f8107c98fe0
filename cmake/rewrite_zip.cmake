# Run by CPack once it has made the Windows zip (CPACK_POST_BUILD_SCRIPTS):
# writes it again in a fixed form (tools/rewrite_zip.py), so that every
# build of a commit gives the same zip.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CPACK_VELMOR_PYTHON} ${CPACK_VELMOR_REWRITE_ZIP} ${package}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not write ${package} again in a fixed form")
  endif()
endforeach()
