# The module needs nothing but a C++17 compiler. The other parts (the tests,
# the tool and its manual page, the benchmarks, the readers' suites, and the
# tests that need a program of their own: valgrind, QEMU, Wine...) are built
# when what they need is found, and a configure says in one line each what
# it left out and why, and lists them all again at its end
# (pzorvix_left_out_summary). The presets set PZORVIX_REQUIRE_ALL, which
# makes each of those lines a stop instead: a build that is meant to test
# everything cannot pass by leaving a part out. Every part that can be left
# out for want of something goes through pzorvix_left_out; none leaves
# itself out quietly, and no test decides at run time to skip itself for
# want of what the configure could have looked for.
option(PZORVIX_REQUIRE_ALL
       "Stop the configure step where a part would be left out for want of what it needs" OFF)

# Says that `part` is left out because of `reason` (what is missing and where
# it comes from; further arguments are joined to it), or stops under
# PZORVIX_REQUIRE_ALL.
function(pzorvix_left_out part reason)
  string(CONCAT reason "${reason}" ${ARGN})
  if(PZORVIX_REQUIRE_ALL)
    message(FATAL_ERROR "PzOrvix: ${part} cannot be built: ${reason}. PZORVIX_REQUIRE_ALL is ON "
                        "(the presets set it): install what is missing, or configure with "
                        "-DPZORVIX_REQUIRE_ALL=OFF to build without it.")
  else()
    pzorvix_not_built("${part}" "${reason}")
  endif()
endfunction()

# Says that `part` is not built because of `reason`, where no install could
# change that: the target or a setting rules it out (a cross build's module
# that the build machine's python3 cannot load, an architecture Debian has
# no libcrypto for, an emulator turned off). Listed in the summary too;
# never a stop.
function(pzorvix_not_built part reason)
  string(CONCAT reason "${reason}" ${ARGN})
  message(STATUS "PzOrvix: left out ${part}: ${reason}")
  # Kept for the summary; a semicolon would split the list.
  string(REPLACE ";" "," line "${part}: ${reason}")
  set_property(GLOBAL APPEND PROPERTY PZORVIX_LEFT_OUT "${line}")
endfunction()

# Lists every part pzorvix_left_out and pzorvix_not_built left out, once the
# configure is done.
function(pzorvix_left_out_summary)
  get_property(lines GLOBAL PROPERTY PZORVIX_LEFT_OUT)
  list(LENGTH lines count)
  if(count EQUAL 0)
    message(STATUS "PzOrvix: every part is built")
    return()
  endif()
  message(STATUS "PzOrvix: ${count} part(s) left out of this build:")
  foreach(line IN LISTS lines)
    message(STATUS "PzOrvix:   ${line}")
  endforeach()
endfunction()
