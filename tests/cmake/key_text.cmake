# The master key's text, as the install-tree and package checks look for it
# in the files they are given. Neither function prints the key.

# The key in KEY_FILE as lower-case hex digits, into `out_var`.
function(pzorvix_key_text key_file out_var)
  file(STRINGS "${key_file}" key LIMIT_COUNT 1 REGEX "[0-9A-Fa-f]")
  string(STRIP "${key}" key)
  string(TOLOWER "${key}" key)
  if(NOT key MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "KEY_FILE ${key_file} holds no key to look for")
  endif()
  set(${out_var} "${key}" PARENT_SCOPE)
endfunction()

# Whether the printable runs of `file` (a module's among them) hold `key`,
# in either case, into `out_var`.
function(pzorvix_file_holds_key file key out_var)
  file(STRINGS "${file}" runs REGEX "[0-9A-Fa-f]")
  string(TOLOWER "${runs}" runs)
  string(FIND "${runs}" "${key}" at)
  if(at EQUAL -1)
    set(${out_var} FALSE PARENT_SCOPE)
  else()
    set(${out_var} TRUE PARENT_SCOPE)
  endif()
endfunction()
