# Read by cpack (through CPACK_PROJECT_CONFIG_FILE) for each package it makes.
# A source package (CPackSourceConfig.cmake, the package_source target) would
# pack the source tree as it lies, build trees with their key files and
# generated key headers among it, so cpack refuses one.
if(CPACK_INSTALLED_DIRECTORIES)
  message(FATAL_ERROR "PzOrvix makes no source packages: a source tree may hold build trees "
                      "and key files. Use `git archive` for the tracked sources.")
endif()

# Every file in a package carries the build's fixed time, not the time cpack
# ran: SOURCE_DATE_EPOCH as the configure step found it (see CMakeLists.txt),
# unless cpack's own environment gives one.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_PZORVIX_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_PZORVIX_SOURCE_DATE_EPOCH}")
endif()

# A module keyed with a development key (PZORVIX_MASTER_KEY_FILE=GENERATE)
# holds a key that no reader outside its build tree has.
if(CPACK_PZORVIX_MASTER_KEY_KIND STREQUAL "generated")
  message(FATAL_ERROR "PzOrvix: this build's module is keyed with the development key "
                      "generated in its build tree (PZORVIX_MASTER_KEY_FILE=GENERATE), which "
                      "no deployment's reader holds, so cpack makes no package of it. Configure "
                      "a build with the deployment's key (-DPZORVIX_MASTER_KEY_FILE=PATH) for a "
                      "package for one site, or with -DPZORVIX_MASTER_KEY_FILE=NONE for an "
                      "unkeyed package that can be published and keyed at each site with "
                      "`pzorvix stamp`.")
endif()

# A keyed module's package is as secret as its key, and so are the staged
# copies of the module cpack makes on the way: cpack makes them all in a
# package directory (cpack -B DIR, else CPACK_PACKAGE_DIRECTORY) that only
# its owner may enter, made so while it is new or empty and refused if it
# already holds files and others may enter it.
if(CPACK_PZORVIX_MASTER_KEY_KIND STREQUAL "file")
  include("${CMAKE_CURRENT_LIST_DIR}/PzOrvixMasterKey.cmake")
  pzorvix_private_directory("${CPACK_PACKAGE_DIRECTORY}")
endif()
