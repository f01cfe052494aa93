# Builds tests/consumer/subdirectory, which adds PzOrvix with add_subdirectory,
# runs its program, and installs it: by default the install holds that
# program alone, none of PzOrvix's files; with -DPZORVIX_INSTALL=ON it holds
# PzOrvix's header and module too, which shows the first look would see them.
#
# -DSOURCE_DIR (PzOrvix's), WORK_DIR, GENERATOR, MAKE_PROGRAM, CONFIG,
# C_COMPILER, CXX_COMPILER, C_FLAGS, CXX_FLAGS.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
set(build "${WORK_DIR}/build")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
endfunction()

# Configures (again) with `options`, builds and installs into `prefix`; the
# files installed there, relative to it, go to `result`.
function(build_and_install result prefix)
  run("configure" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/consumer/subdirectory" -B "${build}"
      -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_BUILD_TYPE=${CONFIG}"
      "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
      "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
      "-DPZORVIX_SOURCE_DIR=${SOURCE_DIR}" ${ARGN})
  run("build" "${CMAKE_COMMAND}" --build "${build}" --config "${CONFIG}")
  run("install" "${CMAKE_COMMAND}" --install "${build}" --prefix "${prefix}" --config "${CONFIG}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
  list(SORT files)
  set(${result} "${files}" PARENT_SCOPE)
endfunction()

build_and_install(files "${WORK_DIR}/default")
run("the consumer program" "${build}/consumer")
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
