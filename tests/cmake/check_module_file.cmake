# Checks what the module file shows a loader: one exported function, the C
# library as its only dependency, no allocator or C++ runtime symbols and no
# start-up code of its own.
#   -DMODULE=path -DNM=nm -DREADELF=readelf -DSANITIZED=<list or empty>
#   -DWIPE_FUNCTION=<the C library's wipe the build chose, or empty>
#   -DCPU_CHECK_FUNCTION=<the C library's call the CPU check makes, or empty>
#   -DPROCESSOR=<CMAKE_SYSTEM_PROCESSOR>
cmake_minimum_required(VERSION 3.25)

function(run out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

set(failures "")

# Exported definitions. Version-node names (type A) are not functions or objects.
run(out "${NM}" -D --defined-only "${MODULE}")
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ ]+)$" AND NOT CMAKE_MATCH_1 STREQUAL "A")
    list(APPEND exported "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  endif()
endforeach()
# On big-endian 64-bit POWER (ELFv1) a function's symbol names its
# descriptor, in the data section .opd.
set(want "T PZ_Orvix_EncryptoSN")
if(PROCESSOR STREQUAL "ppc64")
  set(want "D PZ_Orvix_EncryptoSN")
endif()
if(NOT exported STREQUAL want)
  list(APPEND failures "exports '${exported}', want only the function PZ_Orvix_EncryptoSN")
endif()

run(out "${READELF}" -W -d "${MODULE}")
if(NOT out MATCHES "\\(SONAME\\)[^\n]*\\[libPzOrvix\\.so\\.[0-9]+\\]")
  list(APPEND failures "no SONAME libPzOrvix.so.<major>")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]+\\]" needed "${out}")
list(TRANSFORM needed REPLACE ".*\\[([^]]+)\\]" "\\1")

if(SANITIZED)
  message(STATUS "sanitizer build: runtime dependencies and start-up code not checked")
else()
  if(NOT needed STREQUAL "libc.so.6")
    list(APPEND failures "needs '${needed}', want only libc.so.6")
  endif()

  # Everything the module takes from outside; anything that allocates,
  # throws or comes from the C++ runtime would show up here.
  set(allowed time memset memcpy memmove ${WIPE_FUNCTION} ${CPU_CHECK_FUNCTION} __stack_chk_fail __cxa_finalize
              __gmon_start__ _ITM_registerTMCloneTable _ITM_deregisterTMCloneTable)
  run(out "${NM}" -D --undefined-only "${MODULE}")
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  foreach(line IN LISTS lines)
    if(line MATCHES "[A-Za-z] ([^ @]+)(@.*)?$")
      if(NOT CMAKE_MATCH_1 IN_LIST allowed)
        list(APPEND failures "imports ${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()

  # The toolchain's own frame_dummy is the one start-up entry allowed; a
  # static initialiser of ours would add another.
  run(out "${READELF}" -W -S "${MODULE}")
  if(out MATCHES "\\.init_array +INIT_ARRAY +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+)")
    math(EXPR entries "0x${CMAKE_MATCH_1} / 8")
    if(entries GREATER 1)
      list(APPEND failures ".init_array holds ${entries} entries; the module must run no start-up code")
    endif()
  endif()
  run(out "${NM}" "${MODULE}")
  if(out MATCHES "_GLOBAL__sub_I_[^\n]*")
    list(APPEND failures "static initialiser ${CMAKE_MATCH_0}")
  endif()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${MODULE}:\n  ${text}")
endif()
message(STATUS "${MODULE}: exports PZ_Orvix_EncryptoSN only; needs ${needed}")
