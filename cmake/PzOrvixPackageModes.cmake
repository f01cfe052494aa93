# Run by cpack on the staged files before it packs them
# (CPACK_PRE_BUILD_SCRIPTS), for every package: the modes in a package are
# the packaging's, not those the umask of whoever ran cpack gave.
#
# The install rules give every file its mode (PERMISSIONS, or CMake's fixed
# defaults) and CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS the directories
# they make; the directories cpack makes itself (the top directory of an
# archive) take the umask, and are made 0755 here. The Debian package's ar
# headers are set after cpack made it (debian/member_modes.cmake).
file(GLOB_RECURSE directories LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
list(APPEND directories "${CPACK_TEMPORARY_DIRECTORY}")
foreach(directory IN LISTS directories)
  if(IS_DIRECTORY "${directory}" AND NOT IS_SYMLINK "${directory}")
    file(CHMOD "${directory}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                                    GROUP_READ GROUP_EXECUTE
                                                    WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
