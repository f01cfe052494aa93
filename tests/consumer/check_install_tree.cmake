# Installs the build into a fresh prefix and checks what landed there: the
# header, the module (with its SONAME links on ELF systems), the CMake package
# and the pkg-config file, and nothing internal or secret.
#
# The installed version header must give the project's version, and so must
# the installed tool's --version.
#
# -DBUILD_DIR, CONFIG, WORK_DIR, PREFIX (inside WORK_DIR), BINDIR, LIBDIR,
# INCLUDEDIR, LAYOUT (elf, dll or other), VERSION, SOVERSION, DLL_NAME, KEY_FILE,
# DOCDIR, LICENSE (the source tree's), TOOL_DOCS with its settings (see
# below), and TOOL (the tool's file name in BINDIR) if the build has the tool;
# EMULATOR, in a cross build, the program that runs the target's programs.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/key_text.cmake")

set(failures "")
macro(fail text)
  list(APPEND failures "${text}")
endmacro()

# A fresh tree each time, or a file dropped from the install rules would
# still be found from an earlier run.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
# A keyed module is installed readable by its group, the site's convention;
# here, in the build tree, the prefix is its owner's alone.
if(NOT KEY_FILE STREQUAL "")
  file(CHMOD "${WORK_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" --config "${CONFIG}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()

set(public_headers pzorvix.h pzorvix_version.h)
foreach(file IN ITEMS
    "${INCLUDEDIR}/pzorvix.h"
    "${INCLUDEDIR}/pzorvix_version.h"
    "${LIBDIR}/cmake/PzOrvix/PzOrvixConfig.cmake"
    "${LIBDIR}/cmake/PzOrvix/PzOrvixConfigVersion.cmake"
    "${LIBDIR}/cmake/PzOrvix/PzOrvixTargets.cmake"
    "${LIBDIR}/pkgconfig/pzorvix.pc")
  if(NOT EXISTS "${PREFIX}/${file}")
    fail("missing ${file}")
  endif()
endforeach()

if(LAYOUT STREQUAL "elf")
  # The link-time name points at the SONAME, which points at the real file.
  set(chain libPzOrvix.so libPzOrvix.so.${SOVERSION} libPzOrvix.so.${VERSION})
  while(NOT chain STREQUAL "")
    list(POP_FRONT chain link)
    set(path "${PREFIX}/${LIBDIR}/${link}")
    if(NOT chain STREQUAL "")
      list(GET chain 0 target)
      if(NOT IS_SYMLINK "${path}")
        fail("${LIBDIR}/${link} is not a symbolic link to ${target}")
      else()
        file(READ_SYMLINK "${path}" got)
        if(NOT got STREQUAL target)
          fail("${LIBDIR}/${link} points to ${got}, expected ${target}")
        endif()
      endif()
    elseif(IS_SYMLINK "${path}" OR NOT EXISTS "${path}")
      fail("${LIBDIR}/${link} is not the installed library file")
    endif()
  endwhile()
elseif(LAYOUT STREQUAL "dll")
  if(NOT EXISTS "${PREFIX}/${BINDIR}/${DLL_NAME}")
    fail("missing ${BINDIR}/${DLL_NAME}")
  endif()
endif()

# The version header: the project's version, whole and in parts.
set(version_header "${PREFIX}/${INCLUDEDIR}/pzorvix_version.h")
set(header_version "")
if(EXISTS "${version_header}")
  file(READ "${version_header}" text)
  if(text MATCHES "#define PZ_ORVIX_VERSION_STRING \"([^\"]*)\"")
    set(header_version "${CMAKE_MATCH_1}")
  endif()
  set(parts "")
  foreach(part MAJOR MINOR PATCH)
    if(text MATCHES "#define PZ_ORVIX_VERSION_${part} ([0-9]+)\n")
      list(APPEND parts "${CMAKE_MATCH_1}")
    else()
      fail("pzorvix_version.h defines no number PZ_ORVIX_VERSION_${part}")
    endif()
  endforeach()
  list(JOIN parts "." parts)
  if(NOT header_version STREQUAL VERSION OR NOT parts STREQUAL VERSION)
    fail("pzorvix_version.h gives version '${header_version}' (parts ${parts}), the project ${VERSION}")
  endif()
endif()

# The installed tool reports the header's version.
if(TOOL)
  set(tool "${PREFIX}/${BINDIR}/${TOOL}")
  if(NOT EXISTS "${tool}")
    fail("missing ${BINDIR}/${TOOL}")
  else()
    execute_process(COMMAND ${EMULATOR} "${tool}" --version
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(FIND "${out}" "${header_version}" at)
    if(NOT status EQUAL 0 OR header_version STREQUAL "" OR at EQUAL -1)
      fail("${TOOL} --version: status ${status}, '${out}${err}', not version '${header_version}'")
    endif()
  endif()
endif()

# Nothing internal: the public headers, no C++ or generated key headers, and
# no key file; nor the key's text in any file, under whatever name it was
# installed.
file(GLOB_RECURSE headers RELATIVE "${PREFIX}/${INCLUDEDIR}" "${PREFIX}/${INCLUDEDIR}/*")
list(REMOVE_ITEM headers ${public_headers})
if(headers)
  fail("${INCLUDEDIR} holds more than ${public_headers}: ${headers}")
endif()

pzorvix_key_text("${KEY_FILE}" key)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
foreach(file IN LISTS installed)
  cmake_path(GET file FILENAME name)
  cmake_path(GET file PARENT_PATH dir)
  if(file MATCHES "\\.(h|hpp|hh|hxx|inc)$" AND NOT (dir STREQUAL INCLUDEDIR AND name IN_LIST public_headers))
    fail("internal or generated header installed: ${file}")
  endif()
  if(file MATCHES "\\.key$")
    fail("key file installed: ${file}")
  endif()
  # Printable runs of every file, the module included. The key is never
  # printed, only the file that holds it.
  pzorvix_file_holds_key("${PREFIX}/${file}" "${key}" holds)
  if(holds)
    fail("${file} holds the master key's text")
  endif()
endforeach()
unset(key)

# The licence, with the documentation and named by the packages.
if(NOT EXISTS "${PREFIX}/${DOCDIR}/LICENSE")
  fail("missing ${DOCDIR}/LICENSE")
else()
  file(READ "${PREFIX}/${DOCDIR}/LICENSE" installed_license)
  file(READ "${LICENSE}" source_license)
  if(NOT installed_license STREQUAL source_license)
    fail("${DOCDIR}/LICENSE is not the source tree's LICENSE")
  endif()
endif()
foreach(named IN ITEMS
    "${LIBDIR}/pkgconfig/pzorvix.pc|# License: MIT, the text in [^\n]*/${DOCDIR}/LICENSE\n"
    "${LIBDIR}/cmake/PzOrvix/PzOrvixConfig.cmake|set\\(PzOrvix_LICENSE \"MIT\"\\)")
  string(REPLACE "|" ";" named "${named}")
  list(GET named 0 file)
  list(GET named 1 pattern)
  if(EXISTS "${PREFIX}/${file}")
    file(READ "${PREFIX}/${file}" text)
    if(NOT text MATCHES "${pattern}")
      fail("${file} does not name the licence (${pattern})")
    endif()
  endif()
endforeach()

# The tool's manual page and completion, installed and tested where they
# are, against the installed tool, when TOOL_DOCS is on: TOOL_BINDIR, MANDIR
# (empty when the build makes no page), DATADIR, DOCS_TESTS (the scripts
# that test them), GROFF, BASH, BASH_COMPLETION.
if(TOOL_DOCS)
  set(tool "${PREFIX}/${TOOL_BINDIR}/pzorvix")
  # The scripts run the tool by one path: in a cross build, a script that
  # runs the installed tool under the emulator.
  if(EMULATOR)
    set(installed_tool "${tool}")
    set(tool "${WORK_DIR}/target/pzorvix")
    file(WRITE "${tool}" "#!/bin/sh\nexec '${EMULATOR}' '${installed_tool}' \"$@\"\n")
    file(CHMOD "${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endif()
  set(completion "${DATADIR}/bash-completion/completions/pzorvix")
  set(checks "")
  if(NOT EXISTS "${PREFIX}/${completion}")
    fail("missing ${completion}")
  else()
    list(APPEND checks "completion_test.bash|${PREFIX}/${completion}|${tool}|${BASH_COMPLETION}")
  endif()
  if(MANDIR)
    if(NOT EXISTS "${PREFIX}/${MANDIR}/man1/pzorvix.1")
      fail("missing ${MANDIR}/man1/pzorvix.1")
    else()
      list(APPEND checks "man_page_test.bash|${PREFIX}/${MANDIR}/man1/pzorvix.1|${tool}|${GROFF}")
    endif()
  endif()
  foreach(check IN LISTS checks)
    string(REPLACE "|" ";" check "${check}")
    list(POP_FRONT check script)
    execute_process(COMMAND "${BASH}" "${DOCS_TESTS}/${script}" ${check}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      fail("${script} on the installed files (status ${status}):\n${out}${err}")
    endif()
  endforeach()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Install tree ${PREFIX}:\n  ${text}")
endif()
