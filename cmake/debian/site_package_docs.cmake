# Run by cpack on the staged files before it packs them
# (CPACK_PRE_BUILD_SCRIPTS). Debian looks for a package's copyright file and
# changelog in /usr/share/doc/<package>: a site's Debian package, named
# other than pzorvix, carries them there. The README and the licence stay in
# share/doc/pzorvix, where the CMake package's PzOrvix_LICENSE_FILE points.
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR NOT CPACK_PZORVIX_DEB_SITE)
  return()
endif()
set(docs "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc")
file(MAKE_DIRECTORY "${docs}/${CPACK_DEBIAN_PACKAGE_NAME}")
foreach(name IN ITEMS copyright changelog.gz)
  if(NOT EXISTS "${docs}/pzorvix/${name}")
    message(FATAL_ERROR "no share/doc/pzorvix/${name} among the staged files")
  endif()
  file(RENAME "${docs}/pzorvix/${name}" "${docs}/${CPACK_DEBIAN_PACKAGE_NAME}/${name}")
endforeach()
