# Builds tests/consumer/subdirectory, which adds PzOrvix with add_subdirectory,
# runs its program, and installs it: by default the install holds that
# program alone, none of PzOrvix's files; with -DPZORVIX_INSTALL=ON it holds
# PzOrvix's header and module too, which shows the first look would see them.
#
# -DSOURCE_DIR (PzOrvix's), WORK_DIR, GENERATOR, MAKE_PROGRAM, CONFIG,
# C_COMPILER, CXX_COMPILER, C_FLAGS, CXX_FLAGS; for a cross build
# CROSS_OPTIONS (the toolchain file and its search modes) and EMULATOR, the
# program that runs the target's programs.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
set(build "${WORK_DIR}/build")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Configures (again) with `options`, builds and installs into `prefix`; the
# files installed there, relative to it, go to `result`.
function(build_and_install result prefix)
  run("configure" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/consumer/subdirectory" -B "${build}"
      -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_BUILD_TYPE=${CONFIG}"
      "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
      "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
      "-DPZORVIX_SOURCE_DIR=${SOURCE_DIR}" ${CROSS_OPTIONS} ${ARGN})
  run("build" "${CMAKE_COMMAND}" --build "${build}" --config "${CONFIG}")
  run("install" "${CMAKE_COMMAND}" --install "${build}" --prefix "${prefix}" --config "${CONFIG}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
  list(SORT files)
  set(${result} "${files}" PARENT_SCOPE)
endfunction()

# The consumer's program makes a token, so the module it builds is keyed
# with the tests' key; a configure that gives no key gets an unkeyed module,
# as a top-level build does, and says so.
set(test_key "${SOURCE_DIR}/tests/data/test-master-key.hex")
build_and_install(files "${WORK_DIR}/default" "-DPZORVIX_MASTER_KEY_FILE=${test_key}")
run("the consumer program" ${EMULATOR} "${build}/consumer")
if(NOT files STREQUAL "bin/consumer")
  message(FATAL_ERROR "Without PZORVIX_INSTALL the install holds more than bin/consumer:\n"
                      "  ${files}")
endif()

build_and_install(files "${WORK_DIR}/asked" -DPZORVIX_INSTALL=ON)
foreach(expected IN ITEMS "bin/consumer" "include/pzorvix.h" "include/pzorvix_version.h")
  if(NOT expected IN_LIST files)
    message(FATAL_ERROR "With PZORVIX_INSTALL=ON the install lacks ${expected}:\n  ${files}")
  endif()
endforeach()

# No key given: the module PzOrvix adds is unkeyed, and the configure step
# says so.
run("configure without a key" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/consumer/subdirectory"
    -B "${WORK_DIR}/unkeyed" -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DPZORVIX_SOURCE_DIR=${SOURCE_DIR}" ${CROSS_OPTIONS})
string(REGEX REPLACE "[ \n]+" " " said "${run_output}")
if(NOT said MATCHES "the module is unkeyed" OR EXISTS "${WORK_DIR}/unkeyed/master.key")
  message(FATAL_ERROR "add_subdirectory without a key did not give an unkeyed module, or did "
                      "not say so:\n${run_output}")
endif()
