# Key material is wiped with the C library's explicit_bzero, which the
# compiler may not remove as a dead store: the module must import it (or
# its fortified form).
#   -DMODULE=path -DNM=nm
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${NM}" -D --undefined-only "${MODULE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed: ${err}")
endif()
if(NOT out MATCHES "(^|\n) *U (__)?explicit_bzero(_chk)?(@[^\n]*)?(\n|$)")
  message(FATAL_ERROR "the module does not import explicit_bzero; its imports:\n${out}")
endif()
message(STATUS "the module wipes with explicit_bzero")
