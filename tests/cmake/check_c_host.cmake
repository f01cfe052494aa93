# The example host: prints a token for a serial, refuses one that does not
# fit and reports a module it cannot load. With READER, the token is read
# back to the serial with the build's key.
#   -DHOST=path [-DEMULATOR=wine] [-DPYTHON=python3 -DREADER=reader.py -DKEY_FILE=...]
cmake_minimum_required(VERSION 3.25)
set(failures "")

execute_process(COMMAND ${EMULATOR} "${HOST}" "SN-0001"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
# Windows programs end their lines with CR LF.
if(NOT status EQUAL 0 OR NOT out MATCHES "^[A-Za-z0-9+/]+\r?\n$")
  message(FATAL_ERROR "host SN-0001: status ${status}, output '${out}' ${err}")
endif()
string(STRIP "${out}" token)
string(LENGTH "${token}" length)
if(NOT length EQUAL 64)
  list(APPEND failures "token of ${length} characters")
endif()

execute_process(COMMAND ${EMULATOR} "${HOST}" "123456789012345678901234567890123"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT err MATCHES "serial number is 33 bytes; at most 32 fit" OR NOT out STREQUAL "")
  list(APPEND failures "33-byte serial: status ${status}, stderr '${err}', stdout '${out}'")
endif()

# A serial that begins with '-' comes after "--"; an empty one is refused,
# as the tool refuses it, rather than made the token of 32 zero bytes.
execute_process(COMMAND ${EMULATOR} "${HOST}" -- "-SN-0001"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "^[A-Za-z0-9+/]+\r?\n$")
  list(APPEND failures "host -- -SN-0001: status ${status}, output '${out}' ${err}")
endif()
string(STRIP "${out}" dash_token)
execute_process(COMMAND ${EMULATOR} "${HOST}" "-SN-0001"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT err MATCHES "usage: host " OR NOT out STREQUAL "")
  list(APPEND failures "host -SN-0001 without --: status ${status}, stderr '${err}'")
endif()
execute_process(COMMAND ${EMULATOR} "${HOST}" ""
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT err MATCHES "serial is empty" OR NOT out STREQUAL "")
  list(APPEND failures "empty serial: status ${status}, stderr '${err}', stdout '${out}'")
endif()

execute_process(COMMAND ${EMULATOR} "${HOST}" --library "${HOST}.no-such-module" "SN"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0 OR NOT err MATCHES "cannot load")
  list(APPEND failures "missing module: status ${status}, stderr '${err}'")
endif()

# The configure gives READER only with a python3 that has the cryptography
# package (tests/windows/CMakeLists.txt); reader.py failing is a failure.
if(READER)
  execute_process(COMMAND "${PYTHON}" "${READER}" "${KEY_FILE}" "${token}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "^[0-9]+\ttext\tSN-0001\n$")
    list(APPEND failures "reader.py on the token: status ${status}, '${out}' ${err}")
  endif()
  execute_process(COMMAND "${PYTHON}" "${READER}" "${KEY_FILE}" "${dash_token}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "^[0-9]+\ttext\t-SN-0001\n$")
    list(APPEND failures "reader.py on the token of -SN-0001: status ${status}, '${out}' ${err}")
  endif()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "host:\n  ${text}")
endif()
