# Warning flags for the project's own targets. Every build is made by GCC
# or Clang (MinGW-w64 for Windows), which take the same flags.
function(pzorvix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion
                                           $<$<BOOL:${PZORVIX_WERROR}>:-Werror>)
endfunction()

# The test suites' own code: the same warnings, and at most -O1. The code
# under test (the library, the module, the tool) keeps the build's flags;
# the suites' GoogleTest macros expand into long functions that -O2 and -O3
# spend most of an optimised build's compile time on, and optimise nothing
# that the tests measure. Under AddressSanitizer, whose checks optimisation
# only thins, the suites' code is not optimised at all: instrumenting those
# functions at -O1 takes twice as long as at -O0.
if(PZORVIX_SANITIZE MATCHES "(^|,)address(,|$)")
  set(pzorvix_test_optimisation -O0)
else()
  set(pzorvix_test_optimisation "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>")
endif()
function(pzorvix_test_code target)
  pzorvix_warnings(${target})
  target_compile_options(${target} PRIVATE ${pzorvix_test_optimisation})
endfunction()

# GoogleTest built from its sources (the cross builds), at the same level.
function(pzorvix_gtest_from_source)
  foreach(target IN ITEMS gtest gtest_main gmock gmock_main)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE ${pzorvix_test_optimisation})
    endif()
  endforeach()
endfunction()
