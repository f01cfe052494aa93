# Run by cpack on the Debian package it made (CPACK_POST_BUILD_SCRIPTS).
# CPack gives each of the package's ar members (debian-binary,
# control.tar.gz, data.tar.gz) the mode of the file it wrote, which follows
# the umask of whoever ran cpack; here each header's mode field is written
# over in place with dpkg-deb's, 100644, so that the package is the same
# whatever the umask. The headers are text: 60 bytes each, the mode at 40,
# the size at 48, the members padded to an even length.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(PZORVIX_DD dd)
if(NOT PZORVIX_DD)
  message(FATAL_ERROR "dd (coreutils) was not found: it sets the modes in the Debian package")
endif()
set(field "${CPACK_TEMPORARY_DIRECTORY}/ar-mode")
file(WRITE "${field}" "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" size)
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive")
  endif()
  set(offset 8)
  while(offset LESS size)
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 length)
    string(SUBSTRING "${header}" 58 2 end)
    string(STRIP "${length}" length)
    if(NOT end STREQUAL "`\n" OR NOT length MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar header at byte ${offset}")
    endif()
    math(EXPR at "${offset} + 40")
    execute_process(COMMAND "${PZORVIX_DD}" "of=${package}" bs=1 "seek=${at}" conv=notrunc
                            status=none
                    INPUT_FILE "${field}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dd on ${package} failed (${status})")
    endif()
    math(EXPR offset "${offset} + 60 + ${length} + ${length} % 2")
  endwhile()
endforeach()
file(REMOVE "${field}")
