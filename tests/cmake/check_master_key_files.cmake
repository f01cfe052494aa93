# The key setting: which key files the configure step accepts, what it says
# about the others (naming the file, never its content), and the key it
# makes when none is given.
#   -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=...
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures "")

# name | content ("<none>" for no file, "<dir>" for a directory) | expected message
set(cases
  "spaced|  00112233445566778899aabbccddeeff \n\n|accepted"
  "upper|A0B1C2D3E4F5A6B7C8D9EAFBACBDCEDF|accepted"
  "missing|<none>|no such file"
  "directory|<dir>|is a directory"
  "empty||is empty"
  "blank| \n\t \n|is empty"
  "short|0123456789abcdef0123456789abcde|holds 31 hexadecimal digits"
  "long|0123456789abcdef0123456789abcdef0|holds 33 hexadecimal digits"
  "nonhex|0123456789abcdef0123456789abcdeg|not hexadecimal"
  "inner-space|0123456789abcdef 0123456789abcdef|not hexadecimal"
  "two-lines|0123456789abcdef\n0123456789abcdef|not hexadecimal")

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 content)
  list(GET fields 2 expected)
  set(path "${WORK_DIR}/${name}.key")
  if(content STREQUAL "<dir>")
    file(MAKE_DIRECTORY "${path}")
  elseif(NOT content STREQUAL "<none>")
    file(WRITE "${path}" "${content}")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${SOURCE_DIR}" "-DKEY_FILE=${path}"
            -P "${SOURCE_DIR}/tests/cmake/load_key_file.cmake"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REPLACE "\n" " " said "${out}")
  string(REGEX REPLACE " +" " " said "${said}")
  if(expected STREQUAL "accepted")
    if(NOT status EQUAL 0 OR NOT said MATCHES "accepted")
      list(APPEND failures "${name}: rejected a good key file: ${said}")
    endif()
    continue()
  endif()
  if(status EQUAL 0)
    list(APPEND failures "${name}: accepted")
  endif()
  if(NOT said MATCHES "${expected}")
    list(APPEND failures "${name}: says '${said}', want '${expected}'")
  endif()
  if(NOT said MATCHES "${name}\\.key")
    list(APPEND failures "${name}: the message does not name the file")
  endif()
  if(said MATCHES "0123456789abcde")
    list(APPEND failures "${name}: the message shows the file's content")
  endif()
endforeach()

# A file with a zero byte in it is not a key file, whatever text surrounds it.
if(EXISTS "/dev/zero")
  set(path "${WORK_DIR}/binary.key")
  file(WRITE "${path}" "00112233445566778899aabbccddeeff")
  execute_process(COMMAND sh -c "head -c 4 /dev/zero >> '${path}'")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${SOURCE_DIR}" "-DKEY_FILE=${path}"
            -P "${SOURCE_DIR}/tests/cmake/load_key_file.cmake"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0 OR NOT out MATCHES "not text")
    list(APPEND failures "binary: accepted or unclear: ${out}")
  endif()
endif()

# The whole configure step: a bad key file stops it; without a key file it
# makes one, owner-only, and keeps it on the next configure.
function(configure_project build_dir out_status out_text)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build_dir}" -G "${GENERATOR}"
            "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
            -DPZORVIX_BUILD_TESTS=OFF -DPZORVIX_BUILD_EXAMPLES=OFF -DPZORVIX_BUILD_TOOLS=OFF
            ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${out_status} "${status}" PARENT_SCOPE)
  set(${out_text} "${out}" PARENT_SCOPE)
endfunction()

configure_project("${WORK_DIR}/bad" status out "-DPZORVIX_MASTER_KEY_FILE=${WORK_DIR}/short.key")
if(status EQUAL 0 OR NOT out MATCHES "short\\.key")
  list(APPEND failures "configure with a 31-digit key file: did not stop with a message naming it")
endif()

configure_project("${WORK_DIR}/fresh" status out)
set(key "${WORK_DIR}/fresh/master.key")
if(NOT status EQUAL 0 OR NOT EXISTS "${key}")
  list(APPEND failures "configure without a key file made no ${key}: ${out}")
else()
  if(NOT out MATCHES "master\\.key")
    list(APPEND failures "configure did not say where it put the new key")
  endif()
  file(READ "${key}" first)
  if(NOT first MATCHES "^[0-9a-f]+\n$")
    list(APPEND failures "generated key file is not 32 hex digits and a newline")
  endif()
  string(STRIP "${first}" first_hex)
  if(out MATCHES "${first_hex}")
    list(APPEND failures "configure printed the key")
  endif()
  execute_process(COMMAND stat -c %a "${key}" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT mode STREQUAL "600")
    list(APPEND failures "generated key file has mode ${mode}, want 600")
  endif()
  file(READ "${WORK_DIR}/fresh/generated/pzorvix_master_key.inc" inc)
  string(REPLACE "0x" "" inc_hex "${inc}")
  string(REGEX REPLACE "[^0-9a-fA-F]" "" inc_hex "${inc_hex}")
  if(NOT inc_hex STREQUAL first_hex)
    list(APPEND failures "the generated header does not hold the generated key")
  endif()

  configure_project("${WORK_DIR}/fresh" status out)
  file(READ "${key}" second)
  if(NOT status EQUAL 0 OR NOT first STREQUAL second)
    list(APPEND failures "a second configure did not keep the generated key")
  endif()

  configure_project("${WORK_DIR}/other" status out)
  file(READ "${WORK_DIR}/other/master.key" other)
  if(other STREQUAL first)
    list(APPEND failures "two build trees generated the same key")
  endif()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "key files:\n  ${text}")
endif()
