# The example host: prints a token for a serial, refuses one that does not fit.
#   -DHOST=path
cmake_minimum_required(VERSION 3.25)
set(failures "")

execute_process(COMMAND "${HOST}" "SN-0001" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "^[A-Za-z0-9+/]+\n$")
  list(APPEND failures "host SN-0001: status ${status}, output '${out}' ${err}")
else()
  string(STRIP "${out}" token)
  string(LENGTH "${token}" length)
  if(NOT length EQUAL 64)
    list(APPEND failures "token of ${length} characters")
  endif()
endif()

execute_process(COMMAND "${HOST}" "123456789012345678901234567890123"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT err MATCHES "serial number is 33 bytes; at most 32 fit" OR NOT out STREQUAL "")
  list(APPEND failures "33-byte serial: status ${status}, stderr '${err}', stdout '${out}'")
endif()

execute_process(COMMAND "${HOST}" --library "${HOST}.no-such-module" "SN"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0 OR NOT err MATCHES "cannot load")
  list(APPEND failures "missing module: status ${status}, stderr '${err}'")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "host:\n  ${text}")
endif()
