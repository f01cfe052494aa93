# Warning flags for the project's own targets. Every build is made by GCC
# or Clang (MinGW-w64 for Windows), which take the same flags.
function(pzorvix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion
                                           $<$<BOOL:${PZORVIX_WERROR}>:-Werror>)
endfunction()
