# The module needs nothing but a C++17 compiler. The other parts (the tests,
# the tool and its manual page, the benchmarks, the readers' suites) are
# built when what they need is found, and a configure says in one line each
# what it left out and why. The presets set PZORVIX_REQUIRE_ALL, which makes
# each of those lines a stop instead: a build that is meant to test
# everything cannot pass by leaving a part out.
option(PZORVIX_REQUIRE_ALL
       "Stop the configure step where a part would be left out for want of what it needs" OFF)

# Says that `part` is left out because of `reason` (what is missing and where
# it comes from), or stops under PZORVIX_REQUIRE_ALL.
function(pzorvix_left_out part reason)
  if(PZORVIX_REQUIRE_ALL)
    message(FATAL_ERROR "PzOrvix: ${part} cannot be built: ${reason}. PZORVIX_REQUIRE_ALL is ON "
                        "(the presets set it): install what is missing, or configure with "
                        "-DPZORVIX_REQUIRE_ALL=OFF to build without it.")
  else()
    message(STATUS "PzOrvix: left out ${part}: ${reason}")
  endif()
endfunction()
