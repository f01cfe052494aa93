# Makes the Windows zip with cpack, holds its file list to what a package
# may carry (never the key file, the generated key header or an internal
# header), unpacks it and builds the MSVC-mode host against the unpacked
# PzOrvix.lib and header, run beside the unpacked DLL.
#   -DCPACK=cpack -DBUILD_DIR=build tree -DWORK=dir -DPACKAGE=PzOrvix-<version>-win64
#   -DDLL=the build's PzOrvix.dll -DMSVC_HOST_ARGS=<-D arguments of check_msvc_host.cmake, joined by |>
#   -DMSVC_HOST_SCRIPT=check_msvc_host.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
# The zip and what it unpacks to hold the build's key when the build is
# keyed (the DLL with mode 0640): the work directory is its owner's alone.
file(MAKE_DIRECTORY "${WORK}")
file(CHMOD "${WORK}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(MAKE_DIRECTORY "${WORK}/unpacked")
execute_process(COMMAND "${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK}/out"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(zip "${WORK}/out/${PACKAGE}.zip")
if(NOT status EQUAL 0 OR NOT EXISTS "${zip}")
  message(FATAL_ERROR "cpack failed (${status}) or made no ${PACKAGE}.zip:\n${out}${err}")
endif()

# No source package, which would take the source tree with whatever build
# trees and key files lie in it.
execute_process(COMMAND "${CPACK}" --config "${BUILD_DIR}/CPackSourceConfig.cmake" -B "${WORK}/source"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB made "${WORK}/source/*.zip" "${WORK}/source/*.7z")
if(status EQUAL 0 OR made OR NOT "${out}${err}" MATCHES "makes no source packages")
  message(FATAL_ERROR "cpack of the source package: status ${status}, made '${made}', said:\n${out}${err}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${zip}" WORKING_DIRECTORY "${WORK}/unpacked"
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake -E tar xf ${zip} failed: ${err}")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${WORK}/unpacked" "${WORK}/unpacked/*")
list(SORT files)

set(expected
  bin/PzOrvix.dll
  include/pzorvix.h
  include/pzorvix_version.h
  lib/PzOrvix.def
  lib/PzOrvix.lib
  lib/cmake/PzOrvix/PzOrvixConfig.cmake
  lib/cmake/PzOrvix/PzOrvixConfigVersion.cmake
  lib/cmake/PzOrvix/PzOrvixTargets-release.cmake
  lib/cmake/PzOrvix/PzOrvixTargets.cmake
  lib/libPzOrvix.dll.a
  lib/pkgconfig/pzorvix.pc
  LICENSE
  README.md
  share/doc/pzorvix/LICENSE)
list(TRANSFORM expected PREPEND "${PACKAGE}/")
list(SORT expected)

set(failures "")
foreach(file IN LISTS files)
  if(file MATCHES "(^|/)(master\\.key|[^/]*\\.key|pzorvix_master_key\\.inc|[^/]*\\.hpp)$")
    list(APPEND failures "carries ${file}")
  endif()
endforeach()
if(NOT files STREQUAL expected)
  set(extra ${files})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${files})
  list(APPEND failures "file list differs: extra '${extra}', missing '${missing}'")
endif()
set(root "${WORK}/unpacked/${PACKAGE}")
if(EXISTS "${root}/bin/PzOrvix.dll")
  file(SHA256 "${root}/bin/PzOrvix.dll" packaged)
  file(SHA256 "${DLL}" built)
  if(NOT packaged STREQUAL built)
    list(APPEND failures "bin/PzOrvix.dll is not the DLL of the build")
  endif()
endif()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${PACKAGE}.zip:\n  ${text}")
endif()

string(REPLACE "|" ";" msvc_host_args "${MSVC_HOST_ARGS}")
execute_process(COMMAND "${CMAKE_COMMAND}" ${msvc_host_args}
                        "-DWORK=${WORK}/msvc_host"
                        "-DINCLUDE_DIR=${root}/include"
                        "-DIMPLIB=${root}/lib/PzOrvix.lib"
                        "-DDLL=${root}/bin/PzOrvix.dll"
                        -P "${MSVC_HOST_SCRIPT}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the MSVC-mode host against the unpacked ${PACKAGE}.zip:\n${out}${err}")
endif()
message(STATUS "${PACKAGE}.zip: ${files}\n${out}")
