# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE).
#
# The Debian package is laid out as a Debian system is: everything under
# /usr, the module in the multiarch library directory /usr/lib/<triplet>.
# The install rules hold directories relative to the prefix, and the tool
# has its way from bin/ to the module compiled in, so a build only makes that
# layout when it was configured for the prefix /usr.

# The .tar.gz holds the module's install rules alone, and so does a Debian
# package but the Java one.
string(REPLACE ";ALL;" ";Unspecified;" CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_INSTALL_CMAKE_PROJECTS}")

if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(problems "")
  foreach(dir IN ITEMS BINDIR INCLUDEDIR LIBDIR DOCDIR)
    if(IS_ABSOLUTE "${CPACK_PZORVIX_${dir}}")
      list(APPEND problems "CMAKE_INSTALL_${dir} is the absolute path ${CPACK_PZORVIX_${dir}}")
    endif()
  endforeach()
  if(CPACK_PZORVIX_MULTIARCH AND NOT CPACK_PZORVIX_LIBDIR STREQUAL "lib/${CPACK_PZORVIX_MULTIARCH}")
    list(APPEND problems "the library directory is ${CPACK_PZORVIX_LIBDIR}, not lib/${CPACK_PZORVIX_MULTIARCH}")
  endif()
  if(NOT CPACK_PZORVIX_CHANGELOG_VERSION STREQUAL CPACK_PACKAGE_VERSION)
    list(APPEND problems "cmake/debian/changelog.in starts with version "
                         "${CPACK_PZORVIX_CHANGELOG_VERSION}, the package is ${CPACK_PACKAGE_VERSION}")
  endif()
  if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    list(APPEND problems "no Debian architecture for this target")
  endif()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Cannot make the Debian package from this build:\n  ${text}\n"
                        "Configure a build for it with -DCMAKE_INSTALL_PREFIX=/usr and relative "
                        "install directories (the defaults).")
  endif()
  # Where the build has the Java package, one Debian package per install
  # component: the install rules' own (Unspecified) as pzorvix with the
  # scripts, and java as libpzorvix-java. Each description starts with its
  # own synopsis, which CPack would take from the module's summary.
  if(CPACK_PZORVIX_JAVA_PACKAGE)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL Unspecified java)
    set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME "${CPACK_DEBIAN_PACKAGE_NAME}")
    set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_EXTRA "${CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA}")
    unset(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
    set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION
        "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
    unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
    string(REPLACE ";Unspecified;" ";ALL;" CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_INSTALL_CMAKE_PROJECTS}")
  endif()
  # The Depends field comes from dpkg-shlibdeps; without it CPack would make
  # a package that depends on nothing.
  find_program(PZORVIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT PZORVIX_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "Cannot make the Debian package: dpkg-shlibdeps, which finds its "
                        "dependencies, was not found (Debian: apt-get install dpkg-dev).")
  endif()
endif()

# No source package, the packages' dates, and no package of a development key.
include("${CMAKE_CURRENT_LIST_DIR}/PzOrvixPackageNoSource.cmake")

# A site's Debian package names the key its module holds by the key id, in
# the description that dpkg -s and apt show print: read from the built
# module, which the package installs, by the build's tool (key-id --library
# reads the file and never loads it). The key itself is never read here.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_PZORVIX_DEB_SITE)
  if(EXISTS "${CPACK_PZORVIX_KEY_ID_FROM}")
    include("${CPACK_PZORVIX_KEY_ID_FROM}")
  endif()
  if(NOT CPACK_PZORVIX_KEY_ID_TOOL)
    message(WARNING "PzOrvix: this build has no pzorvix tool (PZORVIX_BUILD_TOOLS=OFF), which "
                    "reads the key id of the module: the site's Debian package names no key id.")
    set(key_id "")
  else()
    execute_process(
      COMMAND ${CPACK_PZORVIX_EMULATOR} "${CPACK_PZORVIX_KEY_ID_TOOL}" key-id --library
              "${CPACK_PZORVIX_KEY_ID_MODULE}"
      RESULT_VARIABLE status OUTPUT_VARIABLE key_id ERROR_VARIABLE err
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0 OR NOT key_id MATCHES "^[0-9A-F]+$")
      message(FATAL_ERROR "pzorvix key-id --library ${CPACK_PZORVIX_KEY_ID_MODULE} gave no key id "
                          "(${status}): ${key_id}${err}")
    endif()
  endif()
  if(key_id)
    string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "
.
This is a site's package: its module holds the site's master key, key id
${key_id}, and is readable by root and the group pzorvix only.")
  else()
    string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "
.
This is a site's package: its module holds the site's master key and is
readable by root and the group pzorvix only.")
  endif()
endif()
