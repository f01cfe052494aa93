# Runs the module-file checks of tests/module_file_test.py (all but the
# wipe's) from a CMake script, for the package test's packaged module:
#   -DMODULE=path -DNM=nm -DREADELF=readelf -DSANITIZED=<list or empty>
#   -DWIPE_FUNCTION=<name or empty> [-DCPU_CHECK_FUNCTION=... -DPROCESSOR=...]
#   [-DPYTHON=python3 with pytest; else the first on the path that has it]
# The checks themselves live in that file alone.
cmake_minimum_required(VERSION 3.25)

if(NOT PYTHON)
  foreach(candidate IN ITEMS python3 /usr/bin/python3)
    execute_process(COMMAND "${candidate}" -c "import pytest" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(status EQUAL 0)
      set(PYTHON "${candidate}")
      break()
    endif()
  endforeach()
  if(NOT PYTHON)
    message(FATAL_ERROR "no python3 with pytest (Debian: python3-pytest) to check ${MODULE}")
  endif()
endif()
get_filename_component(tests "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${tests}/support" PYTHONDONTWRITEBYTECODE=1
          "PZORVIX_MODULE=${MODULE}" "PZORVIX_NM=${NM}" "PZORVIX_READELF=${READELF}"
          "PZORVIX_SANITIZED=${SANITIZED}" "PZORVIX_WIPE_FUNCTION=${WIPE_FUNCTION}"
          "PZORVIX_CPU_CHECK_FUNCTION=${CPU_CHECK_FUNCTION}" "PZORVIX_PROCESSOR=${PROCESSOR}"
          "${PYTHON}" -m pytest -q -p no:cacheprovider -k "not test_wipe_import" "${tests}/module_file_test.py"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${MODULE}:\n${out}")
endif()
message(STATUS "${MODULE}: ${out}")
