# The quick start's check (the one test of a build without the suite): the
# module's token of SN-0001, made by `pzorvix encode`, read back by
# `pzorvix decode` with the build's key file.
#
#   cmake -DTOOL=pzorvix -DKEY_FILE=master.key -DWORK_DIR=dir -P check_token.cmake
foreach(variable TOOL KEY_FILE WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_token.cmake: ${variable} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK_DIR}")
set(token_file "${WORK_DIR}/token.txt")

execute_process(COMMAND "${TOOL}" encode SN-0001 OUTPUT_FILE "${token_file}"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
file(READ "${token_file}" token)
if(NOT status EQUAL 0 OR NOT token MATCHES "^[A-Za-z0-9+/]+\n$")
  message(FATAL_ERROR "pzorvix encode SN-0001: exit status ${status}, wrote '${token}' ${errors}")
endif()
string(STRIP "${token}" token)
string(LENGTH "${token}" length)
if(NOT length EQUAL 64)
  message(FATAL_ERROR "pzorvix encode SN-0001: a token of ${length} characters, not 64: ${token}")
endif()

execute_process(COMMAND "${TOOL}" decode --key-file "${KEY_FILE}" INPUT_FILE "${token_file}"
                OUTPUT_VARIABLE decoded RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT decoded MATCHES "^[0-9]+\ttext\tSN-0001\n$")
  message(FATAL_ERROR "pzorvix decode of ${token}: exit status ${status}, printed '${decoded}' ${errors}")
endif()
message(STATUS "${token} reads back as: ${decoded}")
