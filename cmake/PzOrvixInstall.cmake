# Install rules: the public header, the module with its SONAME links, a CMake
# package (find_package(PzOrvix) -> PzOrvix::PzOrvix) and a pkg-config file.
#
# Only what a consumer compiles or links against is installed: pzorvix.h and
# the version header it includes. The internal headers under src/, the
# generated key header and the build's key file stay in the source and build
# trees.

include(CMakePackageConfigHelpers)

set(pzorvix_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/PzOrvix")
set(pzorvix_pkgconfig_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# The licence, installed with the documentation; the CMake package
# (PzOrvix_LICENSE, PzOrvix_LICENSE_FILE) and the pkg-config file name it.
set(PZORVIX_LICENSE "MIT")
set(PZORVIX_LICENSE_FILE "${CMAKE_INSTALL_DOCDIR}/LICENSE")
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# pzorvix_core is static and linked PRIVATE into a shared module, so it is not
# part of the module's link interface and need not be exported.
#
# A keyed module is as secret as its key: it is installed readable by its
# owner and group only (a site's Debian package gives it the group pzorvix,
# see PzOrvixPackageLinux.cmake). An unkeyed module holds nothing secret.
if(PZORVIX_MASTER_KEY_KIND STREQUAL "none")
  set(module_permissions "")
else()
  set(module_permissions PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
install(TARGETS PzOrvix EXPORT PzOrvixTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" ${module_permissions}
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" ${module_permissions}
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/pzorvix.h"
              "${PZORVIX_GENERATED_INCLUDE_DIR}/pzorvix_version.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

install(EXPORT PzOrvixTargets
  NAMESPACE PzOrvix::
  FILE PzOrvixTargets.cmake
  DESTINATION "${pzorvix_cmake_dir}")
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/PzOrvixConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/PzOrvixConfig.cmake"
  INSTALL_DESTINATION "${pzorvix_cmake_dir}"
  PATH_VARS PZORVIX_LICENSE_FILE)
# The C ABI only changes with the major version; a 1.x consumer can take any 1.y.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/PzOrvixConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/PzOrvixConfig.cmake"
  "${PROJECT_BINARY_DIR}/PzOrvixConfigVersion.cmake"
  DESTINATION "${pzorvix_cmake_dir}")

# With relative install directories the .pc file finds the prefix from its own
# location, so it stays right under `cmake --install --prefix`, DESTDIR or a
# moved tree; absolute directories are written as given.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PZORVIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  cmake_path(RELATIVE_PATH CMAKE_INSTALL_PREFIX
    BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}/${pzorvix_pkgconfig_dir}"
    OUTPUT_VARIABLE pc_up)
  set(PZORVIX_PC_PREFIX "\${pcfiledir}/${pc_up}")
endif()
foreach(dir IN ITEMS LIBDIR INCLUDEDIR DOCDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PZORVIX_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PZORVIX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/pzorvix.pc.in" "${PROJECT_BINARY_DIR}/pzorvix.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/pzorvix.pc" DESTINATION "${pzorvix_pkgconfig_dir}")
