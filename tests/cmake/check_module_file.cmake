# Checks what the module file shows a loader: one exported function, the C
# library as its only dependency, no allocator or C++ runtime symbols and no
# start-up code: none of the dynamic tags through which the loader runs code
# when it loads or unloads the module.
#   -DMODULE=path -DNM=nm -DREADELF=readelf -DSANITIZED=<list or empty>
#   -DWIPE_FUNCTION=<the C library's wipe the build chose, or empty>
#   -DCPU_CHECK_FUNCTION=<the C library's call the CPU check makes, or empty>
#   -DPROCESSOR=<CMAKE_SYSTEM_PROCESSOR>
#
# A sanitized module needs its sanitizers' runtimes and imports their entry
# points, and the instrumentation registers the module's globals from
# constructors in .init_array and .fini_array, so those two tags and the
# dependencies are only held to the strict form in builds without
# sanitizers. INIT and FINI come from the compiler's start files alone and are
# refused in every build.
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

run(dynamic "${READELF}" -W -d "${MODULE}")
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libPzOrvix\\.so\\.[0-9]+\\]")
  list(APPEND failures "no SONAME libPzOrvix.so.<major>")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]+\\]" needed "${dynamic}")
list(TRANSFORM needed REPLACE ".*\\[([^]]+)\\]" "\\1")

# Tags whose code the loader runs on load or unload.
set(start_up_tags INIT FINI PREINIT_ARRAY)
if(NOT SANITIZED)
  list(APPEND start_up_tags INIT_ARRAY FINI_ARRAY)
endif()
foreach(tag IN LISTS start_up_tags)
  if(dynamic MATCHES "\\(${tag}\\)")
    list(APPEND failures "dynamic section has ${tag}: the module must run no start-up code")
  endif()
endforeach()

# A static initialiser of ours, by the compilers' names for one. The
# instrumentation's own run at the reserved priority 99 (GCC) or are called
# module_ctor (clang).
run(out "${NM}" "${MODULE}")
string(REGEX MATCHALL "[^\n ]*_sub_I_[^\n]*" initialisers "${out}")
foreach(symbol IN LISTS initialisers)
  if(NOT SANITIZED OR NOT symbol MATCHES "_sub_I_00099_")
    list(APPEND failures "static initialiser ${symbol}")
  endif()
endforeach()

if(SANITIZED)
  set(others "${needed}")
  list(REMOVE_ITEM others libc.so.6)
  list(FILTER others EXCLUDE REGEX "^lib(asan|ubsan|tsan|lsan|msan|hwasan)\\.so\\.[0-9]+$")
  if(NOT "libc.so.6" IN_LIST needed OR others)
    list(APPEND failures "needs '${needed}', want libc.so.6 and the sanitizer runtimes only")
  endif()
  message(STATUS "sanitizer build: the runtimes' imports and constructors not checked")
else()
  if(NOT needed STREQUAL "libc.so.6")
    list(APPEND failures "needs '${needed}', want only libc.so.6")
  endif()

  # Everything the module takes from outside; anything that allocates,
  # throws, comes from the C++ runtime or the start files would show up here.
  set(allowed time memset memcpy memmove ${WIPE_FUNCTION} ${CPU_CHECK_FUNCTION} __stack_chk_fail)
  run(out "${NM}" -D --undefined-only "${MODULE}")
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  foreach(line IN LISTS lines)
    if(line MATCHES "[A-Za-z] ([^ @]+)(@.*)?$")
      if(NOT CMAKE_MATCH_1 IN_LIST allowed)
        list(APPEND failures "imports ${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${MODULE}:\n  ${text}")
endif()
message(STATUS "${MODULE}: exports PZ_Orvix_EncryptoSN only; needs ${needed}, no start-up code")
