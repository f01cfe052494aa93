# The documentation checker itself, on pages made to pass and to fail: every
# block of pages/good.md runs and matches (a shown output, a pattern, a test
# key in place of a deployment's, no-ci blocks not run, code compiled, an
# illustration), and pages/bad.md fails with the page and line of each
# fault.
# With GO set (Go is installed), the Go fragment's unused variable must be
# what fails it.
#   cmake -DPYTHON=python3 -DCHECK=check_docs.py -DPAGES=pages [-DGO=ON] -P check_checker.cmake
execute_process(COMMAND "${PYTHON}" "${CHECK}" "${PAGES}/good.md"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "good.md failed the check (${status}):\n${out}${err}")
endif()
if(NOT out MATCHES "-- 4 blocks run, 0 trees of .ci/run checked, 1 code blocks compiled, 2 marked no-ci")
  message(FATAL_ERROR "good.md: not every block ran, or the no-ci one did:\n${out}")
endif()

execute_process(COMMAND "${PYTHON}" "${CHECK}" "${PAGES}/bad.md"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "bad.md passed the check:\n${out}${err}")
endif()
set(page "tests/docs/pages/bad.md")
set(go_expected)
if(GO)
  set(go_expected "FAIL ${page}:51: go vet .: exit status 2" "unused declared but not used")
endif()
foreach(expected ${go_expected}
    "FAIL ${page}:5: exit status 1"
    "FAIL ${page}:11: output line 1 of 1 is 'hello'; the line shown is 'goodbye'"
    "FAIL ${page}:21: output line 1 of 1 is '123'; the pattern shown is '[a-z]+'"
    "FAIL ${page}:31: link missing.md: no file tests/docs/pages/missing.md"
    "FAIL ${page}:31: link good.md#nowhere: tests/docs/pages/good.md has no heading whose anchor is #nowhere"
    "FAIL ${page}:31: link #fails-1: ${page} has no heading whose anchor is #fails-1"
    "FAIL ${page}:35: python: '(' was never closed"
    "FAIL ${page}:39: a ```bat block that nothing checks"
    "FAIL ${page}:43: a text block that is not a command's output begins like code ('cmake --build build')"
    "FAIL ${page}:47: a ci-tree block shows workflows only, not 'make all'")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "bad.md: the check did not report\n  ${expected}\nbut:\n${out}")
  endif()
endforeach()
