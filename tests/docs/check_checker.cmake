# The documentation checker itself, on pages made to pass and to fail: every
# block of pages/good.md runs and matches (a shown output, a pattern, a test
# key in place of a deployment's, a no-ci block not run), and pages/bad.md
# fails with the page and line of each fault.
#   cmake -DPYTHON=python3 -DCHECK=check_docs.py -DPAGES=pages -P check_checker.cmake
execute_process(COMMAND "${PYTHON}" "${CHECK}" "${PAGES}/good.md"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "good.md failed the check (${status}):\n${out}${err}")
endif()
if(NOT out MATCHES "-- 4 blocks run, 1 marked no-ci")
  message(FATAL_ERROR "good.md: not every block ran, or the no-ci one did:\n${out}")
endif()

execute_process(COMMAND "${PYTHON}" "${CHECK}" "${PAGES}/bad.md"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "bad.md passed the check:\n${out}${err}")
endif()
set(page "tests/docs/pages/bad.md")
foreach(expected
    "FAIL ${page}:5: exit status 1"
    "FAIL ${page}:11: output line 1 of 1 is 'hello'; the line shown is 'goodbye'"
    "FAIL ${page}:21: output line 1 of 1 is '123'; the pattern shown is '[a-z]+'"
    "FAIL ${page}:31: link missing.md: no file tests/docs/pages/missing.md"
    "FAIL ${page}:31: link good.md#nowhere: tests/docs/pages/good.md has no heading whose anchor is #nowhere"
    "FAIL ${page}:31: link #fails-1: ${page} has no heading whose anchor is #fails-1")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "bad.md: the check did not report\n  ${expected}\nbut:\n${out}")
  endif()
endforeach()
