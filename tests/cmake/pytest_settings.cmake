# The settings a pytest file of the tests reads: a JSON object of strings,
# written at generate time so that values may hold generator expressions.
#   pzorvix_pytest_settings(<output file> "<field>|<value>"...)
# A value is everything after the first "|".
function(pzorvix_pytest_settings output)
  set(settings "{}")
  foreach(pair IN LISTS ARGN)
    string(FIND "${pair}" "|" at)
    string(SUBSTRING "${pair}" 0 ${at} field)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${pair}" ${at} -1 value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(JSON settings SET "${settings}" "${field}" "\"${value}\"")
  endforeach()
  file(GENERATE OUTPUT "${output}" CONTENT "${settings}\n")
endfunction()
