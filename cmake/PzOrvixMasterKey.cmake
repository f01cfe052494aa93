# The master key setting.
#
# The key comes from a file of exactly 32 hexadecimal digits (16 bytes),
# surrounding white space allowed. Its bytes reach the compiler only through
# a header generated in the build tree; the key itself is never put in the
# cache, passed on a command line or printed.

# Checks the key file at `path` and sets `out_var` to its 32 hexadecimal
# digits. Stops with a message naming the file, what is wrong with it and
# the error's code (tests/data/key_file_cases.tsv), never its content. The
# rules are the tool's: a regular file (or a link to one) of at most 4096
# bytes holding 32 hexadecimal digits with only spaces, tabs, CR and LF
# around them; a file that group or others may access is read with a
# warning.
function(pzorvix_read_key_file path out_var)
  set(what "PZORVIX_MASTER_KEY_FILE '${path}'")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${what}: no such file (ERR_KEY_FILE_MISSING).")
  endif()
  if(IS_DIRECTORY "${path}")
    message(FATAL_ERROR "${what}: is a directory, not a key file (ERR_KEY_FILE_NOT_REGULAR).")
  endif()
  # A FIFO or a device is told apart before anything reads it: a FIFO
  # nobody writes to would hold the configure step for ever.
  find_program(PZORVIX_STAT stat)
  mark_as_advanced(PZORVIX_STAT)
  if(CMAKE_HOST_UNIX AND PZORVIX_STAT)
    execute_process(COMMAND "${PZORVIX_STAT}" -L -c "%F|%a" "${path}"
                    OUTPUT_VARIABLE info OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${what}: cannot be examined (ERR_KEY_FILE_UNREADABLE).")
    endif()
    string(REPLACE "|" ";" info "${info}")
    list(GET info 0 type)
    list(GET info 1 mode)
    if(NOT type MATCHES "^regular")
      message(FATAL_ERROR "${what}: is not a regular file but a ${type}; a key file is a "
                          "regular file (ERR_KEY_FILE_NOT_REGULAR).")
    endif()
    # The tests' published key is checked out with the mode git gives it.
    if(mode MATCHES "[1-7].$|[1-7]$" AND NOT path STREQUAL "${PROJECT_SOURCE_DIR}/tests/data/test-master-key.hex")
      message(WARNING "${what} is accessible by group or others (mode ${mode}); make it "
                      "owner-only with chmod 600.")
    endif()
  endif()
  file(SIZE "${path}" size)
  if(size GREATER 4096)
    message(FATAL_ERROR "${what}: ${size} bytes is too large for a key file of 32 "
                        "hexadecimal digits (ERR_KEY_FILE_TOO_LARGE).")
  endif()
  # Read as hex, so that any byte, a zero byte among them, is seen as it is.
  # The white space around the digits, and the digits, are whole pairs
  # from the start of the text.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${path}" RESULT_VARIABLE status
                  OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what}: cannot be read (ERR_KEY_FILE_UNREADABLE).")
  endif()
  file(READ "${path}" bytes HEX)
  string(TOLOWER "${bytes}" bytes)
  set(space "(20|09|0d|0a)")
  string(REGEX REPLACE "^${space}+" "" bytes "${bytes}")
  string(REGEX REPLACE "${space}+$" "" bytes "${bytes}")
  if(bytes STREQUAL "")
    message(FATAL_ERROR "${what}: is empty; it must hold 32 hexadecimal digits "
                        "(ERR_KEY_FILE_EMPTY).")
  endif()
  if(NOT bytes MATCHES "^(3[0-9]|4[1-6]|6[1-6])+$")
    message(FATAL_ERROR "${what}: holds characters that are not hexadecimal digits; it "
                        "must hold exactly 32 hexadecimal digits and only spaces, tabs, "
                        "CR and LF around them (ERR_KEY_FILE_CHARACTER).")
  endif()
  string(LENGTH "${bytes}" length)
  math(EXPR digits "${length} / 2")
  if(NOT digits EQUAL 32)
    message(FATAL_ERROR "${what}: holds ${digits} hexadecimal digits; it must hold exactly "
                        "32 (ERR_KEY_FILE_DIGITS).")
  endif()
  # Each pair is the ASCII code of one digit: 3d is d, 4x and 6x the letters.
  set(digits "")
  foreach(i RANGE 0 62 2)
    string(SUBSTRING "${bytes}" ${i} 2 pair)
    string(SUBSTRING "${pair}" 1 1 low)
    if(pair MATCHES "^3")
      string(APPEND digits "${low}")
    else()
      math(EXPR index "${low} - 1")
      string(SUBSTRING "abcdef" ${index} 1 letter)
      string(APPEND digits "${letter}")
    endif()
  endforeach()
  set(${out_var} "${digits}" PARENT_SCOPE)
endfunction()

# Makes `dir` a directory only its owner may enter, before anything is
# written in it: created, or found empty, it is given mode 0700; one that
# already holds files must be owner-only already (a file written there under
# a looser mode may have been opened). Stops naming the directory otherwise.
function(pzorvix_private_directory dir)
  if(IS_DIRECTORY "${dir}")
    file(GLOB entries "${dir}/*" "${dir}/.*")
    list(FILTER entries EXCLUDE REGEX "/\\.\\.?$")
  else()
    file(MAKE_DIRECTORY "${dir}")
    set(entries "")
  endif()
  if(entries STREQUAL "")
    file(CHMOD "${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    return()
  endif()
  find_program(PZORVIX_STAT stat)
  mark_as_advanced(PZORVIX_STAT)
  if(CMAKE_HOST_UNIX AND PZORVIX_STAT)
    execute_process(COMMAND "${PZORVIX_STAT}" -c "%a" "${dir}" OUTPUT_VARIABLE mode
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT mode MATCHES "^[0-7]*[0-7]00$")
      message(FATAL_ERROR "${dir} holds files and group or others may enter it (mode "
                          "${mode}); the files that hold a key are made in a directory only "
                          "its owner may enter: give an empty or a new one.")
    endif()
  endif()
endfunction()

# Writes a fresh random key to `path`, readable by its owner only from its
# first byte: the key is written in `private_dir` (owner-only, see above),
# made owner-only there, and renamed to `path`, so that no one but the owner
# can open the file while it is readable by others, whatever the umask.
function(pzorvix_generate_key_file path private_dir)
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
  pzorvix_private_directory("${private_dir}")
  string(RANDOM LENGTH 12 suffix)
  set(draft "${private_dir}/master.key.${suffix}")
  file(WRITE "${draft}" "${hex}\n")
  unset(hex)
  file(CHMOD "${draft}" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME "${draft}" "${path}" RESULT status NO_REPLACE)
  # CMake 3.25 makes the new name with link() and keeps the old one, a
  # second name of the key file: removed in every case.
  file(REMOVE "${draft}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${path}: cannot make the key file there (${status}).")
  endif()
endfunction()

# Resolves the build's key setting, PZORVIX_MASTER_KEY_FILE, and generates
# `<gen_dir>/pzorvix_master_key.inc` from it:
#
#   (empty)   no setting: an unkeyed module, and the configure step says so
#   NONE      an unkeyed module, asked for (a package to publish)
#   GENERATE  a development key, made in the build tree's master.key on the
#             first configure and kept; a WARNING names the file
#   PATH      the key in that file, the deployment's
#
# An unkeyed module has no key in it and makes no token until `pzorvix
# stamp` keys it. Sets in the caller PZORVIX_MASTER_KEY_PATH (the key file
# used, empty for an unkeyed module) and PZORVIX_MASTER_KEY_KIND (none,
# generated or file).
function(pzorvix_configure_master_key gen_dir)
  set(setting "${PZORVIX_MASTER_KEY_FILE}")
  set(path "")
  if(setting STREQUAL "" OR setting STREQUAL "NONE")
    set(kind none)
    if(setting STREQUAL "")
      message(NOTICE "PzOrvix master key: none given, so the module is unkeyed: it makes no "
                     "tokens until `pzorvix stamp --key-file KEY` keys a copy. Give the key "
                     "with -DPZORVIX_MASTER_KEY_FILE=PATH, ask for an unkeyed module with "
                     "-DPZORVIX_MASTER_KEY_FILE=NONE, or for a development key made in the "
                     "build tree with -DPZORVIX_MASTER_KEY_FILE=GENERATE.")
    else()
      message(STATUS "PzOrvix master key: none (PZORVIX_MASTER_KEY_FILE=NONE): the module is "
                     "unkeyed; `pzorvix stamp` keys a copy of it")
    endif()
  elseif(setting STREQUAL "GENERATE")
    set(kind generated)
    set(path "${PROJECT_BINARY_DIR}/master.key")
    if(EXISTS "${path}")
      set(made "generated earlier in this build tree")
    else()
      pzorvix_generate_key_file("${path}" "${gen_dir}")
      set(made "generated now")
    endif()
    message(WARNING "PzOrvix master key: a development key, ${path} (${made}). No reader "
                    "outside this build tree holds it, and cpack refuses to package a module "
                    "keyed with it; a deployment gives its key with "
                    "-DPZORVIX_MASTER_KEY_FILE=PATH or builds unkeyed with NONE.")
  else()
    set(kind file)
    get_filename_component(path "${setting}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
    if(path STREQUAL "${PROJECT_SOURCE_DIR}/tests/data/test-master-key.hex")
      message(WARNING "PzOrvix master key: ${path}, the tests' published key; a module keyed "
                      "with it protects nothing")
    else()
      message(STATUS "PzOrvix master key: ${path}")
    endif()
  endif()

  pzorvix_private_directory("${gen_dir}")
  if(kind STREQUAL "none")
    set(PZORVIX_KEY_DEFINITION "/* No key: the module is unkeyed. */")
  else()
    pzorvix_read_key_file("${path}" hex)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
    string(REGEX REPLACE ", $" "" bytes "${bytes}")
    set(PZORVIX_KEY_DEFINITION "#define PZORVIX_MASTER_KEY_BYTES ${bytes}")
    unset(hex)
    unset(bytes)
    # A changed key file reruns the configure step, which rewrites the
    # header and so rebuilds the module.
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/cmake/pzorvix_master_key.inc.in"
                 "${gen_dir}/pzorvix_master_key.inc" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  unset(PZORVIX_KEY_DEFINITION)
  set(PZORVIX_MASTER_KEY_PATH "${path}" PARENT_SCOPE)
  set(PZORVIX_MASTER_KEY_KIND "${kind}" PARENT_SCOPE)
  # The owner-only directory, where pzorvix_owner_only_outputs finds its
  # launcher.
  set_property(GLOBAL PROPERTY PZORVIX_PRIVATE_DIR "${gen_dir}")
  if(NOT kind STREQUAL "none")
    set(files "${gen_dir}/ (the key header)")
    if(kind STREQUAL "generated")
      string(PREPEND files "${path}, ")
    endif()
    message(STATUS "PzOrvix: the build tree's files that hold the key are owner-only: ${files}")
  endif()
endfunction()

# In a keyed build, makes the files of `target` that hold the key (its
# objects and the module it links, or the test program) owner-only from
# their first byte, whatever the umask: its compiler and every command of
# its link rule (the Makefile generator's ar of a MinGW DLL's objects.a
# among them) run under a launcher that sets the umask 077
# (<gen_dir>/owner_only.sh), and its object directory is made owner-only
# before anything is built in it. A module so made has mode 0700 in the
# build tree; the install rules give the installed one its own mode. The
# compiler launcher and RULE_LAUNCH_LINK are the Makefile and Ninja
# generators'; on a Unix host with either, the files are made so; with any
# other they take the modes the umask gives, and the configure step says so.
function(pzorvix_owner_only_outputs target)
  if(PZORVIX_MASTER_KEY_KIND STREQUAL "none" OR PZORVIX_MASTER_KEY_KIND STREQUAL "")
    return()
  endif()
  if(NOT CMAKE_HOST_UNIX OR NOT CMAKE_GENERATOR MATCHES "Ninja|Makefiles")
    message(WARNING "PzOrvix: the ${CMAKE_GENERATOR} generator has no compiler and linker "
                    "launchers: ${target}'s objects and output, which hold the key, get the "
                    "modes of the umask; build a keyed module with Ninja or Makefiles on a "
                    "Unix host, or where only its owner may enter the build tree.")
    return()
  endif()
  get_property(private_dir GLOBAL PROPERTY PZORVIX_PRIVATE_DIR)
  set(launcher "${private_dir}/owner_only.sh")
  if(NOT EXISTS "${launcher}")
    file(WRITE "${launcher}" "# Runs a command with the umask 077: what it makes is owner-only.\n"
                             "umask 077\nexec \"$@\"\n")
  endif()
  set(object_dir "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir")
  file(MAKE_DIRECTORY "${object_dir}")
  file(CHMOD "${object_dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  foreach(language C CXX)
    get_target_property(chained ${target} ${language}_COMPILER_LAUNCHER)
    if(NOT chained)
      set(chained "")
    endif()
    set_property(TARGET ${target} PROPERTY ${language}_COMPILER_LAUNCHER /bin/sh "${launcher}"
                                                                       ${chained})
  endforeach()
  # A string put before each command of the link rule as it stands; it
  # follows a launcher of the directory's or the project's (CTest's).
  get_property(chained TARGET ${target} PROPERTY RULE_LAUNCH_LINK)
  set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK "/bin/sh \"${launcher}\" ${chained}")
  get_target_property(output_dir ${target} LIBRARY_OUTPUT_DIRECTORY)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "SHARED_LIBRARY" OR WIN32)
    get_target_property(output_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  endif()
  message(STATUS "PzOrvix: ${target} holds the key: its objects (${object_dir}/, a 0700 "
                 "directory) and its output (${output_dir}/) are made owner-only, umask 077")
endfunction()
