# The files of a keyed build that hold its key, owner-only from their first
# byte, and the modes in its packages, under the umask 022 and 077
# (key_custody_test.py, run by pytest): one build tree of its own for each
# case, with this build's toolchain and compilers; under 022 with this
# build's generator and the other one (Ninja, Makefiles), whose launchers
# differ, under 077 with the other one. Each test's settings are in a JSON
# file of its own.
# Included by the Linux package tests and the Windows tests.
include("${PROJECT_SOURCE_DIR}/tests/cmake/pytest_settings.cmake")
if(NOT PZORVIX_PYTEST_PYTHON)
  pzorvix_left_out("package_key_custody_*" "no python3 with pytest "
                   "(Debian: python3-pytest)")
  set(custody_cases "")
endif()
if(WIN32)
  set(custody_platform windows)
else()
  set(custody_platform linux)
endif()
find_program(PZORVIX_CUSTODY_MAKE NAMES make gmake)
find_program(PZORVIX_CUSTODY_NINJA NAMES ninja ninja-build)
if(PZORVIX_PYTEST_PYTHON)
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
  set(config "${CMAKE_CURRENT_BINARY_DIR}/custody-${case_name}.json")
  pzorvix_pytest_settings("${config}"
    "platform|${custody_platform}" "umask|${mask}"
    "work|${CMAKE_CURRENT_BINARY_DIR}/custody-${case_name}"
    "source|${PROJECT_SOURCE_DIR}" "cmake|${CMAKE_COMMAND}" "cpack|${CMAKE_CPACK_COMMAND}"
    "generator|${generator}" "make_program|${make_program}" "build_type|${CMAKE_BUILD_TYPE}"
    "toolchain|${CMAKE_TOOLCHAIN_FILE}"
    "c_compiler|${CMAKE_C_COMPILER}" "cxx_compiler|${CMAKE_CXX_COMPILER}"
    "version|${PROJECT_VERSION}" "outer_key_kind|${PZORVIX_MASTER_KEY_KIND}"
    "outer_key_file|${PZORVIX_MASTER_KEY_PATH}"
    "outer_module|$<TARGET_FILE:PzOrvix>"
    "outer_objects|$<JOIN:$<TARGET_OBJECTS:PzOrvix>,|>")
  add_test(NAME package_key_custody_${case_name}
    COMMAND "${PZORVIX_PYTEST_PYTHON}" -m pytest -q -p no:cacheprovider
            "${CMAKE_CURRENT_LIST_DIR}/key_custody_test.py")
  set_tests_properties(package_key_custody_${case_name} PROPERTIES
    ENVIRONMENT "PZORVIX_CUSTODY=${config};PYTHONDONTWRITEBYTECODE=1"
    LABELS "package" TIMEOUT 600)
endforeach()
