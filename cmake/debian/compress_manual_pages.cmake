# Run by cpack on the staged files before it packs them
# (CPACK_PRE_BUILD_SCRIPTS). The Debian package carries its manual pages
# compressed, as Debian asks: gzip at maximum compression, no name or time
# stamp. The other packages keep them as the install rules wrote them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(NOT CPACK_PZORVIX_GZIP)
  message(FATAL_ERROR "gzip was not found when the build was configured; the Debian package "
                      "needs it for its manual pages")
endif()
# Packages made by component are staged one directory each.
file(GLOB pages LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/man/man*/*"
     "${CPACK_TEMPORARY_DIRECTORY}/*${CPACK_PACKAGING_INSTALL_PREFIX}/share/man/man*/*")
list(FILTER pages EXCLUDE REGEX "\\.gz$")
foreach(page IN LISTS pages)
  execute_process(COMMAND "${CPACK_PZORVIX_GZIP}" -9 -n -f "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${page} failed (${status})")
  endif()
endforeach()
