# Read by cpack (through CPACK_PROJECT_CONFIG_FILE) for each package it makes.
# A source package (CPackSourceConfig.cmake, the package_source target) would
# pack the source tree as it lies, build trees with their key files and
# generated key headers among it, so cpack refuses one.
if(CPACK_INSTALLED_DIRECTORIES)
  message(FATAL_ERROR "PzOrvix makes no source packages: a source tree may hold build trees "
                      "and key files. Use `git archive` for the tracked sources.")
endif()
