# The DLL exports the one function and imports from the system and the C
# runtime alone: no libstdc++, libgcc or winpthread DLL to ship beside it.
#   -DMODULE=PzOrvix.dll -DOBJDUMP=x86_64-w64-mingw32-objdump -DFORMAT=pei-x86-64|pei-i386
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${OBJDUMP}" -p "${MODULE}" RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${MODULE} failed")
endif()
set(failures "")

if(NOT out MATCHES "file format ([^\n]+)\n")
  list(APPEND failures "no file format in the objdump output")
elseif(NOT CMAKE_MATCH_1 STREQUAL FORMAT)
  list(APPEND failures "file format ${CMAKE_MATCH_1}, want ${FORMAT}")
endif()
if(NOT out MATCHES "Characteristics [^\n]*\n(\t[^\n]*\n)*\tDLL\n")
  list(APPEND failures "not marked as a DLL")
endif()

# One entry in the export address table (nothing exported by ordinal alone),
# and that entry has the one plain name.
if(NOT out MATCHES "Export Address Table[ \t]+0*1\n")
  list(APPEND failures "the export address table does not hold exactly one entry")
endif()
if(NOT out MATCHES "\nName[ \t]+[0-9a-fA-F]+ PzOrvix\\.dll\n")
  list(APPEND failures "the export table does not name the module PzOrvix.dll")
endif()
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
