# What a Linux cross build needs beyond the cross compiler: OpenSSL's
# libcrypto for the target (the tool and the tests' oracle), from Debian's
# packages for the architecture unpacked into the build tree, and the
# emulator as one program. Sets PZORVIX_HAVE_LIBCRYPTO and
# CMAKE_CROSSCOMPILING_EMULATOR. Without those packages the library, the
# example host and the tests that need no oracle are built, and the tool is
# not. GoogleTest for the target comes the same way where Debian has it
# (PZORVIX_TARGET_GTEST_DIR, its CMake package), and is built from its
# sources where not.
#
# The packages are fetched with `apt-get download`, which needs the
# architecture in dpkg's list and its package lists present
# (dpkg --add-architecture ARCH && apt-get update) but installs nothing.

# Unpacks Debian's packages ARGN for the target's architecture into `deps`
# unless `file` (a path below it) is there; sets `reason` to why it could
# not, or to "" once `file` is there.
function(pzorvix_target_packages reason deps file)
  set(${reason} "" PARENT_SCOPE)
  if(EXISTS "${file}")
    return()
  endif()
  if(NOT PZORVIX_DEBIAN_ARCH)
    set(${reason} "no Debian architecture named for this target" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND dpkg --print-foreign-architectures OUTPUT_VARIABLE foreign
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" foreign "${foreign}")
  if(NOT PZORVIX_DEBIAN_ARCH IN_LIST foreign)
    set(${reason} "the architecture ${PZORVIX_DEBIAN_ARCH} is not in dpkg's list: add it "
                  "(dpkg --add-architecture ${PZORVIX_DEBIAN_ARCH} && apt-get update) where "
                  "Debian has it" PARENT_SCOPE)
    return()
  endif()
  list(GET ARGN 0 first)
  set(download "${deps}/download/${first}")
  file(REMOVE_RECURSE "${download}")
  file(MAKE_DIRECTORY "${download}")
  list(TRANSFORM ARGN APPEND ":${PZORVIX_DEBIAN_ARCH}" OUTPUT_VARIABLE packages)
  execute_process(COMMAND apt-get download -q ${packages}
                  WORKING_DIRECTORY "${download}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN packages " " names)
    set(${reason} "apt-get download ${names} failed (${status}): ${err}" PARENT_SCOPE)
    return()
  endif()
  file(GLOB debs "${download}/*.deb")
  foreach(deb IN LISTS debs)
    execute_process(COMMAND dpkg-deb -x "${deb}" "${deps}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-deb -x ${deb} failed (${status})")
    endif()
  endforeach()
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "the packages ${ARGN} for ${PZORVIX_DEBIAN_ARCH} hold no ${file}")
  endif()
  list(JOIN packages " " names)
  message(STATUS "PzOrvix: ${names} unpacked into ${deps}")
endfunction()

# Unpacks libcrypto into `deps` unless it is there, and makes OpenSSL::Crypto
# of it; sets `found` to whether it could.
function(pzorvix_target_libcrypto found deps)
  set(${found} FALSE PARENT_SCOPE)
  set(lib "${deps}/usr/lib/${PZORVIX_CROSS_TRIPLET}/libcrypto.so")
  pzorvix_target_packages(reason "${deps}" "${lib}" libssl-dev libssl3)
  if(reason)
    pzorvix_not_built("the pzorvix tool" "no libcrypto for the target: ${reason}")
    return()
  endif()
  # The architecture's configuration headers sit in a directory of their own.
  set(OPENSSL_INCLUDE_DIR "${deps}/usr/include" CACHE PATH "OpenSSL headers for the target")
  set(OPENSSL_CRYPTO_LIBRARY "${lib}" CACHE FILEPATH "libcrypto for the target")
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
               "${deps}/usr/include/${PZORVIX_CROSS_TRIPLET}")
  set(${found} TRUE PARENT_SCOPE)
endfunction()

set(deps "${PROJECT_BINARY_DIR}/deps/${PZORVIX_DEBIAN_ARCH}")
pzorvix_target_libcrypto(PZORVIX_HAVE_LIBCRYPTO "${deps}")

# GoogleTest and GoogleMock as Debian builds them for the target, which
# saves building them here; where Debian has none, tests/ builds them from
# their sources.
set(PZORVIX_TARGET_GTEST_DIR "")
if(PZORVIX_BUILD_TESTS)
  set(gtest_dir "${deps}/usr/lib/${PZORVIX_CROSS_TRIPLET}/cmake/GTest")
  pzorvix_target_packages(reason "${deps}" "${deps}/usr/lib/${PZORVIX_CROSS_TRIPLET}/libgmock.a"
                          libgtest-dev libgmock-dev)
  if(reason)
    message(STATUS "PzOrvix: GoogleTest built from its sources (no package of it: ${reason})")
  else()
    set(PZORVIX_TARGET_GTEST_DIR "${gtest_dir}")
  endif()
endif()

# The emulator as one program: a script in the build tree that starts it
# with the toolchain's arguments, so that whatever runs the target's
# programs (CTest, help2man, the tests' shell command lines) is given one
# path, as it would be given Wine. The programs find the unpacked libcrypto
# through it too, as they would in the target's own library directory, so
# an installed tool without the build tree's run path runs.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(command "")
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    if(PZORVIX_HAVE_LIBCRYPTO AND word MATCHES "^LD_LIBRARY_PATH=")
      string(APPEND word ":${deps}/usr/lib/${PZORVIX_CROSS_TRIPLET}")
    endif()
    string(REPLACE "'" "'\\''" word "${word}")
    string(APPEND command " '${word}'")
  endforeach()
  set(script "${PROJECT_BINARY_DIR}/run-${CMAKE_SYSTEM_PROCESSOR}")
  set(cpu_model "")
  if(PZORVIX_QEMU_CPU)
    string(REPLACE "'" "" model "${PZORVIX_QEMU_CPU}")
    string(CONCAT cpu_model "# On CPU model ${model} unless QEMU_CPU names another.\n"
                            "QEMU_CPU=\"\${QEMU_CPU:-${model}}\"\nexport QEMU_CPU\n")
  endif()
  file(WRITE "${script}"
       "#!/bin/sh\n# Runs a program built for ${CMAKE_SYSTEM_PROCESSOR}.\n${cpu_model}exec${command} \"$@\"\n")
  file(CHMOD "${script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${script}")
  message(STATUS "PzOrvix: programs for ${CMAKE_SYSTEM_PROCESSOR} run by ${script}")
endif()
