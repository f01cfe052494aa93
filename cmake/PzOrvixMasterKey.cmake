# The master key setting.
#
# The key comes from a file of exactly 32 hexadecimal digits (16 bytes),
# surrounding white space allowed. Its bytes reach the compiler only through
# a header generated in the build tree; the key itself is never put in the
# cache, passed on a command line or printed.

# Checks the key file at `path` and sets `out_var` to its 32 hexadecimal
# digits. Stops with a message naming the file and what is wrong with it.
function(pzorvix_read_key_file path out_var)
  set(what "PZORVIX_MASTER_KEY_FILE '${path}'")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${what}: no such file.")
  endif()
  if(IS_DIRECTORY "${path}")
    message(FATAL_ERROR "${what}: is a directory, not a key file.")
  endif()
  file(SIZE "${path}" size)
  if(size GREATER 4096)
    message(FATAL_ERROR "${what}: ${size} bytes is too large for a key file "
                        "(32 hexadecimal digits).")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E cat "${path}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE content
    ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what}: cannot be read.")
  endif()
  string(LENGTH "${content}" length)
  if(NOT length EQUAL size)
    message(FATAL_ERROR "${what}: holds bytes that are not text.")
  endif()
  string(STRIP "${content}" content)
  string(LENGTH "${content}" length)
  if(length EQUAL 0)
    message(FATAL_ERROR "${what}: is empty; it must hold 32 hexadecimal digits.")
  endif()
  if(NOT content MATCHES "^[0-9A-Fa-f]*$")
    message(FATAL_ERROR "${what}: holds characters that are not hexadecimal "
                        "digits; it must hold 32 hexadecimal digits.")
  endif()
  if(NOT length EQUAL 32)
    message(FATAL_ERROR "${what}: holds ${length} hexadecimal digits; it must "
                        "hold exactly 32.")
  endif()
  set(${out_var} "${content}" PARENT_SCOPE)
endfunction()

# Writes a fresh random key to `path`, readable by its owner only.
function(pzorvix_generate_key_file path)
  if(EXISTS "/dev/urandom")
    file(READ "/dev/urandom" hex LIMIT 16 HEX)
  elseif(WIN32)
    execute_process(
      COMMAND powershell -NoProfile -Command
        "$b = New-Object byte[] 16; [Security.Cryptography.RandomNumberGenerator]::Create().GetBytes($b); -join ($b | ForEach-Object { $_.ToString('x2') })"
      RESULT_VARIABLE status
      OUTPUT_VARIABLE hex
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      set(hex "")
    endif()
  endif()
  string(LENGTH "${hex}" length)
  if(NOT length EQUAL 32)
    message(FATAL_ERROR "No random source to make a master key from; give one "
                        "with -DPZORVIX_MASTER_KEY_FILE=PATH.")
  endif()
  # Make the file owner-only while it is still empty, then fill it.
  file(TOUCH "${path}")
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(WRITE "${path}" "${hex}\n")
endfunction()

# Resolves the build's key file and generates `<gen_dir>/pzorvix_master_key.inc`
# from it. Sets PZORVIX_MASTER_KEY_PATH in the caller to the file used.
function(pzorvix_configure_master_key gen_dir)
  set(path "${PZORVIX_MASTER_KEY_FILE}")
  if(path STREQUAL "")
    set(path "${PROJECT_BINARY_DIR}/master.key")
    if(EXISTS "${path}")
      message(STATUS "PzOrvix master key: ${path} (generated earlier in this build tree)")
    else()
      pzorvix_generate_key_file("${path}")
      message(STATUS "PzOrvix master key: generated a new key in ${path}; deployments "
                     "give the key their readers hold with -DPZORVIX_MASTER_KEY_FILE=PATH")
    endif()
  else()
    get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
    message(STATUS "PzOrvix master key: ${path}")
  endif()

  pzorvix_read_key_file("${path}" hex)
  string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1, " PZORVIX_KEY_BYTES "${hex}")
  unset(hex)

  file(MAKE_DIRECTORY "${gen_dir}")
  file(CHMOD "${gen_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/pzorvix_master_key.inc.in"
                 "${gen_dir}/pzorvix_master_key.inc" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  unset(PZORVIX_KEY_BYTES)

  # A changed key file reruns the configure step, which rewrites the header
  # and so rebuilds the library.
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  set(PZORVIX_MASTER_KEY_PATH "${path}" PARENT_SCOPE)
endfunction()
