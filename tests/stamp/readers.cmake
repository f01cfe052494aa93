# The readers' suites (tests/readers) against stamped modules: the unkeyed
# module keyed with the tests' key, and the keyed module re-keyed with
# another, which stamp_table writes (tests/stamp). Included after
# tests/readers, whose interpreters it takes, where those suites run: the
# suites' cases of the module.
set(stamp_work "${CMAKE_CURRENT_BINARY_DIR}/stamp/work")
set(readers_dir "${PROJECT_SOURCE_DIR}/readers")
set(stamp_cases
  unkeyed "${stamp_work}/table/unkeyed" "${stamp_work}/test.key"
  rekeyed "${stamp_work}/table/keyed-re-keyed" "${stamp_work}/other.key")
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING OR PZORVIX_SANITIZE
   OR PZORVIX_VALGRIND OR NOT PZORVIX_TEST_PYTHON3)
  set(stamp_cases "")
endif()
while(stamp_cases)
  list(POP_FRONT stamp_cases name module key)
  set(environment "PZORVIX_MODULE=${module}" "PZORVIX_KEY_FILE=${key}")
  if(PZORVIX_PYTEST_PYTHON)
    add_test(NAME stamp_reader_python_${name}
      COMMAND "${PZORVIX_PYTEST_PYTHON}" -m pytest -q -p no:cacheprovider
              "${readers_dir}/python/tests/test_module.py"
              # Its 200 calls bound the module's second by Python's clock,
              # which runs ahead of the C library's time() by up to a tick:
              # reader_python runs it once.
              --deselect tests/test_module.py::test_many_module_tokens
      WORKING_DIRECTORY "${readers_dir}/python")
    set_tests_properties(stamp_reader_python_${name} PROPERTIES
      ENVIRONMENT "${environment};PYTHONDONTWRITEBYTECODE=1"
      FIXTURES_REQUIRED pzorvix_stamped LABELS "stamp;readers" TIMEOUT 300)
  endif()
  if(PZORVIX_NODE AND TARGET pzorvix)
    add_test(NAME stamp_reader_node_${name} COMMAND "${PZORVIX_NODE}" --test test/module.test.mjs
      WORKING_DIRECTORY "${readers_dir}/node")
    set_tests_properties(stamp_reader_node_${name} PROPERTIES
      ENVIRONMENT "${environment};PZORVIX_TOOL=$<TARGET_FILE:pzorvix>"
      FIXTURES_REQUIRED pzorvix_stamped LABELS "stamp;readers" TIMEOUT 300)
  endif()
endwhile()
