# Key material is wiped with the function the build found in the C library
# (explicit_bzero, explicit_memset or memset_s), whose stores the compiler
# may not remove: the module must import it (or its fortified form). With
# none found the wipe is a loop of volatile stores, and there is no import
# to look for.
#   -DMODULE=path -DNM=nm -DWIPE_FUNCTION=<name or empty>
cmake_minimum_required(VERSION 3.25)

if(WIPE_FUNCTION STREQUAL "")
  message(STATUS "the module wipes with volatile stores; no import to check")
  return()
endif()
execute_process(COMMAND "${NM}" -D --undefined-only "${MODULE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed: ${err}")
endif()
if(NOT out MATCHES "(^|\n) *U (__)?${WIPE_FUNCTION}(_chk)?(@[^\n]*)?(\n|$)")
  message(FATAL_ERROR "the module does not import ${WIPE_FUNCTION}; its imports:\n${out}")
endif()
message(STATUS "the module wipes with ${WIPE_FUNCTION}")
