# The DLL exports the one function and imports from the system and the C
# runtime alone: no libstdc++, libgcc or winpthread DLL to ship beside it.
#   -DMODULE=PzOrvix.dll -DOBJDUMP=x86_64-w64-mingw32-objdump
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${OBJDUMP}" -p "${MODULE}" RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${MODULE} failed")
endif()
set(failures "")

# The names in the export name table.
if(out MATCHES "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[[ 0-9]+\\] [^\n]+\n)*)")
  string(REGEX MATCHALL "\\] [^\n]+" names "${CMAKE_MATCH_1}")
  list(TRANSFORM names REPLACE "^\\] " "")
else()
  set(names "")
endif()
if(NOT names STREQUAL "PZ_Orvix_EncryptoSN")
  list(APPEND failures "exports '${names}', want only PZ_Orvix_EncryptoSN")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" dlls "${out}")
list(TRANSFORM dlls REPLACE "DLL Name: " "")
foreach(dll IN LISTS dlls)
  string(TOLOWER "${dll}" lower)
  if(NOT lower MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\\.dll$")
    list(APPEND failures "imports ${dll}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${MODULE}:\n  ${text}")
endif()
message(STATUS "${MODULE}: exports PZ_Orvix_EncryptoSN only; imports ${dlls}")
