# Run by cpack on the packages it made (CPACK_POST_BUILD_SCRIPTS). A keyed
# module's packages are made in an owner-only directory
# (PzOrvixPackageNoSource.cmake); they are also made owner-only themselves,
# mode 0600 whatever the umask, so that a copy or move of one out of there
# keeps it so.
if(NOT CPACK_PZORVIX_MASTER_KEY_KIND STREQUAL "file")
  return()
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(CHMOD "${package}" PERMISSIONS OWNER_READ OWNER_WRITE)
endforeach()
