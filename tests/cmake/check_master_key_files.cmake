# The key setting: which key files the configure step accepts, what it says
# about the others (naming the file, never its content), and the key it
# makes when none is given.
#   -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=...
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures "")

# The shared key-file table: each row's file, through the build's reader.
execute_process(
  COMMAND "${PYTHON}" "${SOURCE_DIR}/tests/cmake/make_key_file_cases.py"
          "${SOURCE_DIR}/tests/data/key_file_cases.tsv" "${WORK_DIR}/cases"
  RESULT_VARIABLE status OUTPUT_VARIABLE rows ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "making the key-file cases failed: ${error}")
endif()
string(REPLACE "\n" ";" rows "${rows}")
set(count 0)
foreach(row IN LISTS rows)
  if(row STREQUAL "")
    continue()
  endif()
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 path)
  list(GET fields 1 outcome)
  list(GET fields 2 code)
  list(GET fields 3 warns)
  list(GET fields 4 name)
  math(EXPR count "${count} + 1")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${SOURCE_DIR}" "-DKEY_FILE=${path}"
            -P "${SOURCE_DIR}/tests/cmake/load_key_file.cmake"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 20)
  string(REPLACE "\n" " " said "${out}")
  string(REGEX REPLACE " +" " " said "${said}")
  if(outcome STREQUAL "ok")
    if(NOT status EQUAL 0 OR NOT said MATCHES "accepted 000102030405060708090a0b0c0d0e0f")
      list(APPEND failures "${name}: not read as the key: ${said}")
    endif()
  else()
    if(status EQUAL 0)
      list(APPEND failures "${name}: accepted")
    elseif(NOT said MATCHES "\\(${code}\\)")
      list(APPEND failures "${name}: says '${said}', want ${code}")
    endif()
    get_filename_component(file_name "${path}" NAME)
    if(NOT said MATCHES "${file_name}")
      list(APPEND failures "${name}: the message does not name the file")
    endif()
  endif()
  if(NOT outcome STREQUAL "ok" AND said MATCHES "0001020304050607")
    list(APPEND failures "${name}: the message shows the file's content")
  endif()
  if(warns STREQUAL "yes" AND NOT said MATCHES "accessible by group or others")
    list(APPEND failures "${name}: no warning for a file others may read")
  elseif(warns STREQUAL "no" AND said MATCHES "accessible by group or others")
    list(APPEND failures "${name}: a warning for an owner-only file")
  endif()
endforeach()
if(count LESS 20)
  list(APPEND failures "only ${count} rows read from the key-file table")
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

# Without a setting: an unkeyed module, which the configure step says, and
# no key anywhere.
configure_project("${WORK_DIR}/plain" status out)
if(NOT status EQUAL 0 OR NOT out MATCHES "the module is unkeyed")
  list(APPEND failures "configure without a key setting did not say the module is unkeyed: ${out}")
endif()
if(EXISTS "${WORK_DIR}/plain/master.key")
  list(APPEND failures "configure without a key setting made a key")
endif()
file(READ "${WORK_DIR}/plain/generated/pzorvix_master_key.inc" inc)
if(inc MATCHES "PZORVIX_MASTER_KEY_BYTES")
  list(APPEND failures "the unkeyed build's key header defines a key")
endif()

# GENERATE: a development key in the build tree, owner-only, named in a
# warning, kept on the next configure; and cpack refuses to package it.
configure_project("${WORK_DIR}/fresh" status out -DPZORVIX_MASTER_KEY_FILE=GENERATE)
set(key "${WORK_DIR}/fresh/master.key")
if(NOT status EQUAL 0 OR NOT EXISTS "${key}")
  list(APPEND failures "configure with GENERATE made no ${key}: ${out}")
else()
  string(REGEX REPLACE "[ \n]+" " " said "${out}")
  if(NOT said MATCHES "CMake Warning.*PzOrvix master key: a development key, [^ ]*fresh/master\\.key")
    list(APPEND failures "configure with GENERATE gave no warning naming the key file: ${out}")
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
  string(REGEX MATCHALL "0x[0-9a-f][0-9a-f]" inc_bytes "${inc}")
  string(REPLACE "0x" "" inc_hex "${inc_bytes}")
  string(REPLACE ";" "" inc_hex "${inc_hex}")
  if(NOT inc_hex STREQUAL first_hex)
    list(APPEND failures "the generated header does not hold the generated key")
  endif()

  configure_project("${WORK_DIR}/fresh" status out)
  file(READ "${key}" second)
  if(NOT status EQUAL 0 OR NOT first STREQUAL second)
    list(APPEND failures "a second configure did not keep the generated key")
  endif()

  configure_project("${WORK_DIR}/other" status out -DPZORVIX_MASTER_KEY_FILE=GENERATE)
  file(READ "${WORK_DIR}/other/master.key" other)
  if(other STREQUAL first)
    list(APPEND failures "two build trees generated the same key")
  endif()

  if(CPACK)
    execute_process(COMMAND "${CPACK}" -G TGZ WORKING_DIRECTORY "${WORK_DIR}/fresh"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(REGEX REPLACE "[ \n]+" " " said "${out}")
    if(status EQUAL 0 OR NOT said MATCHES "development key.*-DPZORVIX_MASTER_KEY_FILE=PATH.*-DPZORVIX_MASTER_KEY_FILE=NONE")
      list(APPEND failures "cpack packaged a module keyed with a generated key, or did not say "
                           "how to give a key or build unkeyed: ${out}")
    endif()
    file(GLOB made "${WORK_DIR}/fresh/*.tar.gz")
    if(made)
      list(APPEND failures "cpack left ${made}")
    endif()
  endif()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "key files:\n  ${text}")
endif()
