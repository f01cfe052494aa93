# What a Linux cross build needs beyond the cross compiler: OpenSSL's
# libcrypto for the target (the tool and the tests' oracle), from Debian's
# packages for the architecture unpacked into the build tree. Sets
# PZORVIX_HAVE_LIBCRYPTO. Without those packages the library, the example
# host and the tests that need no oracle are built, and the tool is not.
#
# The packages are fetched with `apt-get download`, which needs the
# architecture in dpkg's list and its package lists present
# (dpkg --add-architecture ARCH && apt-get update) but installs nothing.
set(PZORVIX_HAVE_LIBCRYPTO FALSE)
set(deps "${PROJECT_BINARY_DIR}/deps/${PZORVIX_DEBIAN_ARCH}")
set(lib "${deps}/usr/lib/${PZORVIX_CROSS_TRIPLET}/libcrypto.so")
if(NOT PZORVIX_DEBIAN_ARCH)
  message(STATUS "PzOrvix: no Debian architecture named for this target: no libcrypto")
  return()
endif()
if(NOT EXISTS "${lib}")
  execute_process(COMMAND dpkg --print-foreign-architectures OUTPUT_VARIABLE foreign
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" foreign "${foreign}")
  if(NOT PZORVIX_DEBIAN_ARCH IN_LIST foreign)
    message(STATUS "PzOrvix: no libcrypto for ${PZORVIX_DEBIAN_ARCH}: add the architecture "
                   "(dpkg --add-architecture ${PZORVIX_DEBIAN_ARCH} && apt-get update) where "
                   "Debian has it; the tool and the tests that read tokens with it are left out")
    return()
  endif()
  file(MAKE_DIRECTORY "${deps}/download")
  execute_process(COMMAND apt-get download -q libssl-dev:${PZORVIX_DEBIAN_ARCH}
                          libssl3:${PZORVIX_DEBIAN_ARCH}
                  WORKING_DIRECTORY "${deps}/download"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(STATUS "PzOrvix: apt-get download libssl-dev:${PZORVIX_DEBIAN_ARCH} failed "
                   "(${status}): ${err}; the tool and the tests that read tokens with "
                   "libcrypto are left out")
    return()
  endif()
  file(GLOB debs "${deps}/download/*.deb")
  foreach(deb IN LISTS debs)
    execute_process(COMMAND dpkg-deb -x "${deb}" "${deps}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-deb -x ${deb} failed (${status})")
    endif()
  endforeach()
  if(NOT EXISTS "${lib}")
    message(FATAL_ERROR "the libssl packages for ${PZORVIX_DEBIAN_ARCH} hold no ${lib}")
  endif()
  message(STATUS "PzOrvix: libcrypto for ${PZORVIX_DEBIAN_ARCH} unpacked into ${deps}")
endif()
# The architecture's configuration headers sit in a directory of their own.
set(OPENSSL_INCLUDE_DIR "${deps}/usr/include" CACHE PATH "OpenSSL headers for the target")
set(OPENSSL_CRYPTO_LIBRARY "${lib}" CACHE FILEPATH "libcrypto for the target")
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
             "${deps}/usr/include/${PZORVIX_CROSS_TRIPLET}")
set(PZORVIX_HAVE_LIBCRYPTO TRUE)
