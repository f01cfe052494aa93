# The key's bytes reach the compiler through a generated header alone: they
# are in no cache entry, compile command, build file, configure, build or
# test log (the tool's output included).
#   -DKEY_FILE=... -DBUILD_DIR=...
cmake_minimum_required(VERSION 3.25)

file(READ "${KEY_FILE}" key)
string(STRIP "${key}" key)
string(TOLOWER "${key}" lower)
string(TOUPPER "${key}" upper)
# The bytes as C literals too, in case they were passed as a definition.
string(REGEX REPLACE "(..)" "0x\\1, " literals "${lower}")
string(REGEX REPLACE ", $" "" literals "${literals}")

file(GLOB candidates
  "${BUILD_DIR}/CMakeCache.txt" "${BUILD_DIR}/compile_commands.json"
  "${BUILD_DIR}/build.ninja" "${BUILD_DIR}/*.ninja" "${BUILD_DIR}/Makefile"
  "${BUILD_DIR}/CMakeFiles/*.log" "${BUILD_DIR}/CMakeFiles/rules.ninja"
  "${BUILD_DIR}/Testing/Temporary/*.log")
# Every other log and text file the build and the tests leave in the tree:
# the compiler's and linker's command files, ninja's log, the test logs
# with the tool's output in them, the generated CMake and CTest scripts.
# The key file and the header made from it are where the key belongs.
file(GLOB_RECURSE more
  "${BUILD_DIR}/*.log" "${BUILD_DIR}/*.txt" "${BUILD_DIR}/*.json" "${BUILD_DIR}/*.ninja"
  "${BUILD_DIR}/*.cmake" "${BUILD_DIR}/*.rsp" "${BUILD_DIR}/*.su" "${BUILD_DIR}/*.ci"
  "${BUILD_DIR}/*.pc" "${BUILD_DIR}/.ninja_log")
list(APPEND candidates ${more})
list(REMOVE_DUPLICATES candidates)
list(FILTER candidates EXCLUDE REGEX "/pzorvix_master_key\\.inc$|/master\\.key$")
# Work trees that other tests make and remove while this one runs, with
# keys of their own.
list(FILTER candidates EXCLUDE REGEX "/tests/master_key_files/|/tests/consumer/work/|/tests/package/work/|/CMakeScratch/")
set(leaks "")
set(checked 0)
foreach(file IN LISTS candidates)
  if(NOT EXISTS "${file}")
    continue()
  endif()
  file(READ "${file}" text)
  string(TOLOWER "${text}" text)
  math(EXPR checked "${checked} + 1")
  string(FIND "${text}" "${lower}" at)
  string(FIND "${text}" "${literals}" at2)
  if(NOT at EQUAL -1 OR NOT at2 EQUAL -1)
    list(APPEND leaks "${file}")
  endif()
endforeach()
if(checked LESS 2)
  message(FATAL_ERROR "found only ${checked} build files to check in ${BUILD_DIR}")
endif()
if(leaks)
  list(JOIN leaks "\n  " text)
  message(FATAL_ERROR "the master key appears in:\n  ${text}")
endif()
message(STATUS "key absent from ${checked} build files")
