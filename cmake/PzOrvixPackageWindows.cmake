# The Windows packages: PzOrvix-<version>-win64.zip and -win32.zip, made by
# `cpack` in a build tree of the windows-x64 or windows-x86 preset.
#
# Beside the install tree (the DLL, MinGW's import library, the header, the
# CMake package and pkg-config file) a package carries what an MSVC or other
# Windows user needs: PzOrvix.lib for MSVC linkers, the .def file for any
# other linker's tools, the README and the LICENSE. An unkeyed build's DLL
# holds no key and its zip can be published (a site keys the DLL with
# pzorvix stamp); a DLL built with a site's key makes a zip as secret as the
# key; cpack refuses a DLL keyed with GENERATE. The key file, the generated
# key header and the internal headers are never installed, so never packaged.

get_target_property(pzorvix_msvc_implib PzOrvix PZORVIX_MSVC_IMPLIB)
if(pzorvix_msvc_implib)
  install(FILES "${pzorvix_msvc_implib}" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/src/PzOrvix.def" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION .)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_SYSTEM_NAME win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME PzOrvix)
set(CPACK_PACKAGE_VENDOR "The PzOrvix developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME "PzOrvix-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
# Files under one top directory named like the zip.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Only the project's own install rules (no GoogleTest or other subprojects).
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
# No source package: cpack would take whatever lies in the source tree,
# build trees with their master keys included.
set(CPACK_SOURCE_GENERATOR "ZIP")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/PzOrvixPackageNoSource.cmake")

set(CPACK_PZORVIX_SOURCE_DATE_EPOCH "${PZORVIX_SOURCE_DATE_EPOCH}")
set(CPACK_PZORVIX_MASTER_KEY_KIND "${PZORVIX_MASTER_KEY_KIND}")
# The directories in the zip: 0755, whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PzOrvixPackageModes.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PzOrvixPackageKeyed.cmake")
# A keyed module's packages are made, staged and written in an owner-only
# directory (PzOrvixPackageNoSource.cmake): cpack -B DIR, or by default
# keyed-packages/ in the build tree.
if(PZORVIX_MASTER_KEY_KIND STREQUAL "file")
  set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/keyed-packages")
  message(STATUS "PzOrvix packages: the module holds the key, so cpack makes its packages "
                 "in an owner-only directory, by default ${CPACK_PACKAGE_DIRECTORY}")
endif()

include(CPack)
