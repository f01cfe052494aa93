# Linux packages made by CPack from the install rules: a .tar.gz of the
# install tree and a Debian package (docs/packages.md).
#
#   cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release \
#         -DCMAKE_INSTALL_PREFIX=/usr -DPZORVIX_MASTER_KEY_FILE=NONE \
#         -DPZORVIX_PACKAGE_MAINTAINER="Name <address>"
#   cmake --build build/package
#   (cd build/package && cpack -G TGZ && cpack -G DEB)
#
# An unkeyed build (NONE) makes packages that hold no secret and can be
# published; a build given a site's key file makes that site's packages,
# whose module only root and the group pzorvix may read. cpack refuses a
# build keyed with GENERATE. The Debian package installs under /usr with the
# module in the multiarch library directory, which GNUInstallDirs gives only
# for the prefix /usr; cpack -G DEB refuses a build configured otherwise
# (see PzOrvixPackageLinuxConfig.cmake).
#
# One package holds the module with its SONAME links, the tool with its
# manual page and bash completion, the public headers, the CMake package and
# the pkg-config file, installed whole; there is no shared build of the
# library for other packages to depend on.

if(NOT PZORVIX_INSTALL)
  message(STATUS "PzOrvix: no packages (PZORVIX_INSTALL is OFF)")
  return()
endif()

set(PZORVIX_PACKAGE_MAINTAINER "PzOrvix developers <pzorvix@pzorvix.invalid>" CACHE STRING
    "Maintainer field of the Debian package, \"Name <address>\"; set by whoever builds the package")

# The documentation: the README beside the licence the install rules put
# there, and what Debian asks of every package besides: the copyright file,
# and for a package that is its own upstream (no Debian revision in the
# version) a changelog.gz.
set(pzorvix_package_dir "${PROJECT_BINARY_DIR}/package")
file(MAKE_DIRECTORY "${pzorvix_package_dir}")

# The copyright file in Debian's machine-readable form, from LICENSE: its
# "Copyright (c) ..." line, then its permission text as the licence body.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" license_lines)
set(copyright_holder "")
set(license_body "")
foreach(line IN LISTS license_lines)
  if(copyright_holder STREQUAL "")
    if(line MATCHES "^Copyright \\([cC]\\) (.+)$")
      set(copyright_holder "${CMAKE_MATCH_1}")
    endif()
  elseif(line STREQUAL "")
    string(APPEND license_body " .\n")
  else()
    string(APPEND license_body " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" license_body "${license_body}")
if(copyright_holder STREQUAL "" OR license_body STREQUAL "")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line followed by the licence text")
endif()
file(WRITE "${pzorvix_package_dir}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: PzOrvix

Files: *
Copyright: ${copyright_holder}
License: Expat
${license_body}")

# The changelog, its latest entry signed by the package's maintainer, packed
# as Debian wants it: gzip at maximum compression, no name or time stamp.
configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in" "${pzorvix_package_dir}/changelog" @ONLY)
find_program(PZORVIX_GZIP gzip)
if(PZORVIX_GZIP)
  execute_process(
    COMMAND "${PZORVIX_GZIP}" -9 -n -c "${pzorvix_package_dir}/changelog"
    OUTPUT_FILE "${pzorvix_package_dir}/changelog.gz"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of the changelog failed")
  endif()
else()
  file(ARCHIVE_CREATE OUTPUT "${pzorvix_package_dir}/changelog.gz"
       PATHS "${pzorvix_package_dir}/changelog" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
endif()
file(STRINGS "${pzorvix_package_dir}/changelog" changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^pzorvix \\(([^)]+)\\)")
  message(FATAL_ERROR "cmake/debian/changelog.in: the first line is not 'pzorvix (VERSION) ...'")
endif()
set(CPACK_PZORVIX_CHANGELOG_VERSION "${CMAKE_MATCH_1}")
if(NOT CPACK_PZORVIX_CHANGELOG_VERSION STREQUAL PROJECT_VERSION)
  message(WARNING "cmake/debian/changelog.in starts with version ${CPACK_PZORVIX_CHANGELOG_VERSION}, "
                  "the project is ${PROJECT_VERSION}: add an entry before making a Debian package")
endif()

# The two kinds of package: an unkeyed module's, which holds no secret and
# can be published (each site keys a copy of the module with pzorvix stamp),
# and a keyed module's, made for one site (PzOrvixInstall.cmake installs its
# module owner- and group-readable only; the Debian package's scripts give
# it the group PZORVIX_PACKAGE_GROUP).
if(PZORVIX_MASTER_KEY_KIND STREQUAL "none")
  set(PZORVIX_PACKAGE_KIND "public")
else()
  set(PZORVIX_PACKAGE_KIND "site")
endif()
set(PZORVIX_PACKAGE_GROUP "pzorvix")
# A site's Debian package has a name of its own, so that dpkg tells it from
# the package to publish, pzorvix, which it takes the place of.
set(PZORVIX_PACKAGE_SITE_NAME "pzorvix-site" CACHE STRING
    "Name of a site's Debian package (a keyed module's), which conflicts with, replaces and provides pzorvix")
if(NOT PZORVIX_PACKAGE_SITE_NAME MATCHES "^[a-z0-9][a-z0-9+.-]+$" OR PZORVIX_PACKAGE_SITE_NAME STREQUAL "pzorvix")
  message(FATAL_ERROR "PZORVIX_PACKAGE_SITE_NAME '${PZORVIX_PACKAGE_SITE_NAME}' is not a Debian "
                      "package name other than pzorvix")
endif()
set(PZORVIX_PACKAGE_SITE_USER "" CACHE STRING
    "A site package's postinst adds this user (the one that runs the host) to the group pzorvix")
if(NOT PZORVIX_PACKAGE_SITE_USER MATCHES "^([a-z_][a-z0-9_-]*)?$")
  message(FATAL_ERROR "PZORVIX_PACKAGE_SITE_USER '${PZORVIX_PACKAGE_SITE_USER}' is not a user name")
endif()
message(STATUS "PzOrvix packages: ${PZORVIX_PACKAGE_KIND} (the module is "
               "${PZORVIX_MASTER_KEY_KIND}-keyed)")
set(PZORVIX_DEB_NAME "pzorvix")
if(PZORVIX_PACKAGE_KIND STREQUAL "site")
  set(PZORVIX_DEB_NAME "${PZORVIX_PACKAGE_SITE_NAME}")
  set(PZORVIX_PACKAGE_MODULE_PATH "usr/${CMAKE_INSTALL_LIBDIR}/libPzOrvix.so.${PROJECT_VERSION}")
  file(REMOVE_RECURSE "${pzorvix_package_dir}/lintian-overrides")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides.in"
                 "${pzorvix_package_dir}/lintian-overrides/${PZORVIX_DEB_NAME}" @ONLY)
  install(FILES "${pzorvix_package_dir}/lintian-overrides/${PZORVIX_DEB_NAME}"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides")
endif()

install(FILES
  "${PROJECT_SOURCE_DIR}/README.md"
  "${pzorvix_package_dir}/copyright"
  "${pzorvix_package_dir}/changelog.gz"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The Java reader's jar (readers/java, the install component java) is a
# package of its own, as Debian packages Java libraries: libpzorvix-java,
# for every architecture, the jar in /usr/share/java. It holds no key, so
# the packages to publish have it and a site's do not; neither has the
# .tar.gz, which is the module's. Its documentation is the copyright file
# and a changelog of its own with the same release.
set(PZORVIX_JAVA_PACKAGE OFF)
if(TARGET pzorvix_reader_jar AND PZORVIX_PACKAGE_KIND STREQUAL "public")
  set(PZORVIX_JAVA_PACKAGE ON)
  set(java_doc_dir "${pzorvix_package_dir}/libpzorvix-java")
  file(MAKE_DIRECTORY "${java_doc_dir}")
  file(READ "${pzorvix_package_dir}/changelog" changelog)
  string(REGEX REPLACE "^pzorvix \\(([^)]+)\\)([^\n]*\n\n).*\n(\n -- [^\n]*\n)$"
         "libpzorvix-java (\\1)\\2  * First packaged release: the Java reader, the module\n    org.pzorvix.reader, pzorvix-reader.jar.\n\\3"
         java_changelog "${changelog}")
  if(java_changelog STREQUAL changelog)
    message(FATAL_ERROR "cmake/debian/changelog.in: no entry of the form the Java package's changelog takes")
  endif()
  file(WRITE "${java_doc_dir}/changelog" "${java_changelog}")
  if(PZORVIX_GZIP)
    execute_process(COMMAND "${PZORVIX_GZIP}" -9 -n -c "${java_doc_dir}/changelog"
                    OUTPUT_FILE "${java_doc_dir}/changelog.gz" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip of the Java package's changelog failed")
    endif()
  else()
    file(ARCHIVE_CREATE OUTPUT "${java_doc_dir}/changelog.gz" PATHS "${java_doc_dir}/changelog"
         FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  endif()
  install(FILES "${pzorvix_package_dir}/copyright" "${java_doc_dir}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/libpzorvix-java" COMPONENT java)
endif()

# What every package says about itself.
# CPack writes these values into its configuration as given.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME "PzOrvix")
set(CPACK_PACKAGE_VENDOR "The PzOrvix developers")
set(CPACK_PACKAGE_CONTACT "${PZORVIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_SYSTEM_NAME "Linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "TGZ")
# Only the project's own install rules.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/PzOrvixPackageLinuxConfig.cmake")
# Read at cpack time by the file above.
set(CPACK_PZORVIX_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
set(CPACK_PZORVIX_BINDIR "${CMAKE_INSTALL_BINDIR}")
set(CPACK_PZORVIX_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
set(CPACK_PZORVIX_DOCDIR "${CMAKE_INSTALL_DOCDIR}")
set(CPACK_PZORVIX_MULTIARCH "${CMAKE_LIBRARY_ARCHITECTURE}")
set(CPACK_PZORVIX_GZIP "${PZORVIX_GZIP}")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/debian/compress_manual_pages.cmake"
                            "${CMAKE_CURRENT_LIST_DIR}/debian/site_package_docs.cmake"
                            "${CMAKE_CURRENT_LIST_DIR}/PzOrvixPackageModes.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/debian/member_modes.cmake"
                             "${CMAKE_CURRENT_LIST_DIR}/PzOrvixPackageKeyed.cmake")
# The directories the install rules make in a package: 0755, whatever the
# umask (PzOrvixPackageModes.cmake does the same for the others).
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# No source package: cpack would take whatever lies in the source tree,
# build trees with their master keys included. PzOrvixPackageLinuxConfig.cmake
# refuses one; `git archive` gives the sources.
set(CPACK_SOURCE_GENERATOR "TGZ")

# The Debian package.
find_program(PZORVIX_DPKG dpkg)
if(PZORVIX_DPKG)
  list(APPEND CPACK_GENERATOR "DEB")
  # The architecture of the target the build makes code for, as dpkg names it.
  set(deb_arch "")
  if(CMAKE_LIBRARY_ARCHITECTURE)
    find_program(PZORVIX_DPKG_ARCHITECTURE dpkg-architecture)
    if(PZORVIX_DPKG_ARCHITECTURE)
      execute_process(
        COMMAND "${PZORVIX_DPKG_ARCHITECTURE}" -qDEB_HOST_ARCH "-t${CMAKE_LIBRARY_ARCHITECTURE}"
        OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(deb_arch STREQUAL "" AND NOT CMAKE_CROSSCOMPILING)
    execute_process(COMMAND "${PZORVIX_DPKG}" --print-architecture
                    OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(deb_arch STREQUAL "")
    message(STATUS "PzOrvix: no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}; "
                   "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE to make a Debian package")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${deb_arch}")

  set(CPACK_DEBIAN_PACKAGE_NAME "${PZORVIX_DEB_NAME}")
  set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PZORVIX_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  # The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the rest.
  if(TARGET pzorvix)
    set(contents "the library, the pzorvix command-line tool that makes
and reads tokens with its manual page and bash completion, the C headers,
a CMake package and a pkg-config file")
  else()
    set(contents "the library, the C headers, a CMake package and a
pkg-config file")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "PzOrvix is a shared library with one C function, PZ_Orvix_EncryptoSN,
which turns a 32-byte serial number field into a 64-character Base64
token: both halves encrypted with AES-128 under a key derived from a
clock-seeded nonce, then the nonce block in clear. Anyone holding the
master key built into the library can read the serial number back.
.
This package holds ${contents}.")
  # Run-time dependencies from the module and the tool themselves; the
  # shlibs file lets packages linked with the module depend on this one.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  if(PZORVIX_PACKAGE_KIND STREQUAL "site")
    # Programs packaged against either package depend on pzorvix, which the
    # site's package provides at its own version: its shlibs file names
    # pzorvix as the package to publish does, where CPack's would name the
    # site's package.
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
    file(WRITE "${pzorvix_package_dir}/shlibs"
         "libPzOrvix ${PROJECT_VERSION_MAJOR} pzorvix (>= ${PROJECT_VERSION})\n")
  endif()
  # The loader's cache is refreshed through dpkg's ldconfig trigger. CPack
  # also writes postinst and postrm scripts that run ldconfig, for any
  # library under /usr/lib, and offers no way to leave them out.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/triggers")
  # A site's package (a keyed module): the module readable by root and the
  # system group alone, set by the maintainer scripts through
  # dpkg-statoverride (a package cannot record a group of its own); the
  # scripts replace CPack's, and the trigger refreshes the loader's cache.
  if(PZORVIX_PACKAGE_KIND STREQUAL "site")
    set(PZORVIX_PACKAGE_MODULE "/usr/${CMAKE_INSTALL_LIBDIR}/libPzOrvix.so.${PROJECT_VERSION}")
    foreach(script postinst postrm)
      configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in"
                     "${pzorvix_package_dir}/${script}" @ONLY
                     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${pzorvix_package_dir}/${script}")
    endforeach()
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${pzorvix_package_dir}/shlibs")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
    # One package or the other holds the module and the tool: dpkg puts the
    # site's in place of the package to publish, and refuses that one while
    # the site's is installed. What depends on pzorvix takes the site's.
    set(CPACK_DEBIAN_PACKAGE_CONFLICTS "pzorvix")
    set(CPACK_DEBIAN_PACKAGE_REPLACES "pzorvix")
    set(CPACK_DEBIAN_PACKAGE_PROVIDES "pzorvix (= ${PROJECT_VERSION})")
    # The description names the module's key by its key id, which cpack
    # reads from the built module with the tool (PzOrvixPackageLinuxConfig.cmake).
    set(CPACK_PZORVIX_DEB_SITE ON)
    set(CPACK_PZORVIX_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}")
    if(TARGET pzorvix)
      file(GENERATE OUTPUT "${pzorvix_package_dir}/key-id-from.cmake" CONTENT
           "set(CPACK_PZORVIX_KEY_ID_TOOL [==[$<TARGET_FILE:pzorvix>]==])\n\
set(CPACK_PZORVIX_KEY_ID_MODULE [==[$<TARGET_FILE:PzOrvix>]==])\n")
    else()
      file(REMOVE "${pzorvix_package_dir}/key-id-from.cmake")
    endif()
    set(CPACK_PZORVIX_KEY_ID_FROM "${pzorvix_package_dir}/key-id-from.cmake")
  endif()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  # The Java package (PzOrvixPackageLinuxConfig.cmake makes the Debian
  # packages by component when there is one).
  set(CPACK_PZORVIX_JAVA_PACKAGE "${PZORVIX_JAVA_PACKAGE}")
  set(CPACK_DEBIAN_JAVA_PACKAGE_NAME "libpzorvix-java")
  set(CPACK_DEBIAN_JAVA_PACKAGE_ARCHITECTURE "all")
  set(CPACK_DEBIAN_JAVA_PACKAGE_SECTION "java")
  set(CPACK_DEBIAN_JAVA_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_JAVA_DESCRIPTION "Java reader of PzOrvix serial-number tokens
Reads the 64-character Base64 tokens that the PzOrvix library makes
with the master key, or a ring of master keys, in pure Java: AES through
javax.crypto, nothing but the JDK 17 needed.
.
This package holds the jar of the module org.pzorvix.reader,
/usr/share/java/pzorvix-reader.jar.")
endif()

set(CPACK_PZORVIX_SOURCE_DATE_EPOCH "${PZORVIX_SOURCE_DATE_EPOCH}")
set(CPACK_PZORVIX_MASTER_KEY_KIND "${PZORVIX_MASTER_KEY_KIND}")
# A keyed module's packages are made, staged and written in an owner-only
# directory (PzOrvixPackageNoSource.cmake): cpack -B DIR, or by default
# keyed-packages/ in the build tree.
if(PZORVIX_MASTER_KEY_KIND STREQUAL "file")
  set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/keyed-packages")
  message(STATUS "PzOrvix packages: the module holds the key, so cpack makes its packages "
                 "in an owner-only directory, by default ${CPACK_PACKAGE_DIRECTORY}")
endif()

include(CPack)
