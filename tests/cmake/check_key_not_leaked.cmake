# The key's bytes reach the compiler through a generated header alone: they
# are in no cache entry, compile command, build file or configure log.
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
set(leaks "")
set(checked 0)
foreach(file IN LISTS candidates)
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
