# The tool's manual page, pzorvix(1), made by help2man from the built tool's
# --help and each command's, and its bash completion; both installed.
#
# The page is made by running the tool, so a build that cannot run it (a
# cross build without an emulator) or has no help2man cannot make it. Asked
# for in a cross build all the same, that stops the configure step with the
# remedy; without help2man the page is left out, and the configure says so
# (a stop under PZORVIX_REQUIRE_ALL). -DPZORVIX_MAN_PAGE=OFF builds and
# installs the tool without it, the default for a cross build without an
# emulator.

set(man_page_default ON)
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(man_page_default OFF)
endif()
option(PZORVIX_MAN_PAGE "Make and install the pzorvix(1) manual page (needs help2man)"
       ${man_page_default})

install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/pzorvix.bash"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
  RENAME pzorvix)

if(NOT PZORVIX_MAN_PAGE)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(STATUS "pzorvix(1): not made (PZORVIX_MAN_PAGE is OFF): no emulator runs the "
                   "tool of this cross build")
  else()
    message(STATUS "pzorvix(1): not made (PZORVIX_MAN_PAGE is OFF)")
  endif()
  return()
endif()

find_program(PZORVIX_HELP2MAN help2man DOC "help2man, which makes the pzorvix(1) manual page")
if(NOT PZORVIX_HELP2MAN)
  pzorvix_left_out("the pzorvix(1) manual page"
                   "no help2man, which makes it from the tool's --help (Debian: help2man)")
  return()
endif()
set(run_tool "")
if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR
      "pzorvix(1): the manual page is made by running the built tool, which this "
      "cross build cannot do. Set CMAKE_CROSSCOMPILING_EMULATOR, or configure with "
      "-DPZORVIX_MAN_PAGE=OFF to build the tool without its manual page.")
  endif()
  # The wrapper runs one program; an emulator with arguments needs a shell.
  list(LENGTH CMAKE_CROSSCOMPILING_EMULATOR emulator_words)
  if(NOT emulator_words EQUAL 1)
    message(FATAL_ERROR
      "pzorvix(1): CMAKE_CROSSCOMPILING_EMULATOR must be one program to make the "
      "manual page; configure with -DPZORVIX_MAN_PAGE=OFF to do without it.")
  endif()
  set(run_tool "PZORVIX_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}")
endif()
message(STATUS "pzorvix(1): made with ${PZORVIX_HELP2MAN}")

# What the page's FILES section names, as this build installs it.
get_target_property(module_soversion PzOrvix SOVERSION)
set(PZORVIX_MODULE_FILE "${CMAKE_SHARED_LIBRARY_PREFIX}PzOrvix${CMAKE_SHARED_LIBRARY_SUFFIX}")
set(PZORVIX_MODULE_SONAME "${PZORVIX_MODULE_FILE}.${module_soversion}")
configure_file(pzorvix.h2m.in pzorvix.h2m @ONLY)

set(man_page "${CMAKE_CURRENT_BINARY_DIR}/pzorvix.1")
set(help_input "${CMAKE_CURRENT_SOURCE_DIR}/help2man_input.sh")
# help2man runs the program it is given through the shell, name and option
# as one line: it gets the wrapper by a plain relative name, and the tool
# through the environment, so that no path is split at a space.
add_custom_command(OUTPUT "${man_page}"
  COMMAND "${CMAKE_COMMAND}" -E env "PZORVIX_TOOL=$<TARGET_FILE:pzorvix>" ${run_tool}
          sh "${help_input}" --check
  COMMAND "${CMAKE_COMMAND}" -E env "PZORVIX_TOOL=$<TARGET_FILE:pzorvix>" ${run_tool}
          "SOURCE_DATE_EPOCH=${PZORVIX_SOURCE_DATE_EPOCH}"
          "${PZORVIX_HELP2MAN}" --no-info --section=1 --source "PzOrvix ${PROJECT_VERSION}"
          --manual "PzOrvix Manual" "--include=${CMAKE_CURRENT_BINARY_DIR}/pzorvix.h2m"
          "--output=${man_page}" ./help2man_input.sh
  WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
  DEPENDS pzorvix "${help_input}" "${CMAKE_CURRENT_BINARY_DIR}/pzorvix.h2m"
  COMMENT "Making the pzorvix(1) manual page from pzorvix --help"
  VERBATIM)
add_custom_target(pzorvix_man_page ALL DEPENDS "${man_page}")
install(FILES "${man_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
