# The files of a keyed build that hold its key, owner-only from their first
# byte, and the modes in its packages, under the umask 022 and 077
# (key_custody_test.py, run by pytest): one build tree of its own for each
# case, with this build's toolchain and compilers; under 022 with this
# build's generator and the other one (Ninja, Makefiles), whose launchers
# differ, under 077 with the other one. Each test has its settings in its
# environment.
# Included by the Linux package tests and the Windows tests.
if(WIN32)
  set(custody_platform windows)
else()
  set(custody_platform linux)
endif()
find_program(PZORVIX_CUSTODY_MAKE NAMES make gmake)
find_program(PZORVIX_CUSTODY_NINJA NAMES ninja ninja-build)
set(this_build "${CMAKE_GENERATOR}|${CMAKE_MAKE_PROGRAM}")
set(other "")
if(CMAKE_GENERATOR MATCHES "Ninja" AND PZORVIX_CUSTODY_MAKE)
  set(other "Unix Makefiles|${PZORVIX_CUSTODY_MAKE}")
elseif(CMAKE_GENERATOR MATCHES "Makefiles" AND PZORVIX_CUSTODY_NINJA)
  set(other "Ninja|${PZORVIX_CUSTODY_NINJA}")
endif()
set(custody_cases "022|${this_build}")
if(other STREQUAL "")
  list(APPEND custody_cases "077|${this_build}")
else()
  list(APPEND custody_cases "022|${other}" "077|${other}")
endif()
foreach(case IN LISTS custody_cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 mask)
  list(GET fields 1 generator)
  list(GET fields 2 make_program)
  if(generator MATCHES "Ninja")
    set(case_name "${mask}_ninja")
  else()
    set(case_name "${mask}_make")
  endif()
  pzorvix_pytest(package_key_custody_${case_name} "${CMAKE_CURRENT_LIST_DIR}/key_custody_test.py"
    ENVIRONMENT
      "PZORVIX_PLATFORM=${custody_platform}" "PZORVIX_UMASK=${mask}"
      "PZORVIX_WORK=${CMAKE_CURRENT_BINARY_DIR}/custody-${case_name}"
      "PZORVIX_SOURCE=${PROJECT_SOURCE_DIR}" "PZORVIX_CMAKE=${CMAKE_COMMAND}"
      "PZORVIX_CPACK=${CMAKE_CPACK_COMMAND}"
      "PZORVIX_GENERATOR=${generator}" "PZORVIX_MAKE_PROGRAM=${make_program}"
      "PZORVIX_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
      "PZORVIX_TOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}"
      "PZORVIX_C_COMPILER=${CMAKE_C_COMPILER}" "PZORVIX_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
      "PZORVIX_VERSION=${PROJECT_VERSION}" "PZORVIX_OUTER_KEY_KIND=${PZORVIX_MASTER_KEY_KIND}"
      "PZORVIX_OUTER_KEY_FILE=${PZORVIX_MASTER_KEY_PATH}"
      "PZORVIX_OUTER_MODULE=$<TARGET_FILE:PzOrvix>"
      "PZORVIX_OUTER_OBJECTS=$<JOIN:$<TARGET_OBJECTS:PzOrvix>,|>"
    PROPERTIES LABELS "package" TIMEOUT 600)
endforeach()
