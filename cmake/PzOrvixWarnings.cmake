# Warning flags for the project's own targets.
function(pzorvix_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${PZORVIX_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion
                                             $<$<BOOL:${PZORVIX_WERROR}>:-Werror>)
  endif()
endfunction()
