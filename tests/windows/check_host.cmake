# The Windows host under Wine: its token reads back to the serial with the
# build's key, and a serial that does not fit is refused.
#   -DEMULATOR=wine -DHOST=host.exe -DPYTHON=python3 -DREADER=reader.py -DKEY_FILE=...
cmake_minimum_required(VERSION 3.25)
set(failures "")

execute_process(COMMAND ${EMULATOR} "${HOST}" "SN-WIN-0001"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(STRIP "${out}" token)
if(NOT status EQUAL 0 OR NOT token MATCHES "^[A-Za-z0-9+/]+$")
  message(FATAL_ERROR "host.exe SN-WIN-0001: status ${status}, output '${out}', errors '${err}'")
endif()
string(LENGTH "${token}" length)
if(NOT length EQUAL 64)
  list(APPEND failures "token of ${length} characters")
endif()

execute_process(COMMAND ${EMULATOR} "${HOST}" "123456789012345678901234567890123"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT err MATCHES "serial number is 33 bytes; at most 32 fit")
  list(APPEND failures "33-byte serial: status ${status}, errors '${err}'")
endif()

set(reader_ok FALSE)
if(PYTHON)
  execute_process(COMMAND "${PYTHON}" -c "import cryptography" RESULT_VARIABLE status
                  OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    set(reader_ok TRUE)
  endif()
endif()
if(reader_ok)
  execute_process(COMMAND "${PYTHON}" "${READER}" "${KEY_FILE}" "${token}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "^[0-9]+\ttext\tSN-WIN-0001\n$")
    list(APPEND failures "reader.py on the Windows token: status ${status}, '${out}' ${err}")
  endif()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "host.exe:\n  ${text}")
endif()
if(NOT reader_ok)
  message("skipped the read-back: no python3 with the cryptography package")
endif()
