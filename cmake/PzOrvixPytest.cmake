include_guard(GLOBAL)

# The Python reader's suite and the package tests written for pytest need
# pytest, and the reader cryptography, which the first python3 on the path
# may lack (a pyenv build ahead of the distribution's); examples/python's
# reader.py needs only cryptography, the tool's and the site's tables only
# pytest.
# pzorvix_python_imports sets `result` to whether a candidate imports the
# modules; the others are find_program's VALIDATOR functions.
function(pzorvix_python_imports result candidate modules)
  execute_process(COMMAND "${candidate}" -c "import ${modules}"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
function(pzorvix_python_has_reader_packages result candidate)
  pzorvix_python_imports(ok "${candidate}" "cryptography, pytest")
  set(${result} ${ok} PARENT_SCOPE)
endfunction()
function(pzorvix_python_has_cryptography result candidate)
  pzorvix_python_imports(ok "${candidate}" "cryptography")
  set(${result} ${ok} PARENT_SCOPE)
endfunction()
function(pzorvix_python_has_pytest result candidate)
  pzorvix_python_imports(ok "${candidate}" "pytest")
  set(${result} ${ok} PARENT_SCOPE)
endfunction()
find_program(PZORVIX_PYTEST_PYTHON NAMES python3
             VALIDATOR pzorvix_python_has_reader_packages
             DOC "python3 with the cryptography and pytest packages, for readers/python and the package tests")

# A check written for pytest (a table of cases in a *_test.py file), run by
# CTest with its settings in the environment: ENVIRONMENT's VAR=value items,
# a list inside a value joined by "|" (the property's own lists split on
# ";"), generator expressions allowed. The shared helpers,
# support/pzorvix_testlib.py, come on PYTHONPATH. LAUNCHER is a command that
# runs python3 as its first argument and the rest as python3's (a shell that
# sets the umask first, say). Without a python3 that has pytest the check is
# left out, never passed unrun. <file> may name a class of the file
# (file.py::Class).
#   pzorvix_pytest(<name> <file> [LAUNCHER <command>...] [ARGS <pytest argument>...]
#                  [ENVIRONMENT VAR=value...] [PROPERTIES <property> <value>...])
function(pzorvix_pytest name file)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LAUNCHER;ARGS;ENVIRONMENT;PROPERTIES")
  if(NOT PZORVIX_PYTEST_PYTHON)
    pzorvix_left_out("${name}"
                     "no python3 with the cryptography and pytest packages (Debian: python3-cryptography python3-pytest)")
    return()
  endif()
  add_test(NAME ${name}
           COMMAND ${arg_LAUNCHER} "${PZORVIX_PYTEST_PYTHON}" -m pytest -q -rfEs -p no:cacheprovider ${arg_ARGS} "${file}")
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/support;PYTHONDONTWRITEBYTECODE=1;${arg_ENVIRONMENT}"
    ${arg_PROPERTIES})
endfunction()
