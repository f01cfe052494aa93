# Runs one constant-time check program under Valgrind memcheck and passes
# only if memcheck made no report and the program ran to its end: it exits
# 0 and prints its closing line, and memcheck's summary says 0 errors. A
# program that finds nothing to check on this CPU exits 77, and the test is
# reported as skipped. What it printed, and memcheck's summary, also go to
# REPORT, a file in the build tree that a run of the whole suite can show
# afterwards (.ci/run does) without running the check again.
#   -DVALGRIND=path -DPROGRAM=path -DDONE=regex -DREPORT=path [-DARGS=arg|arg|...]
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" ARGS "${ARGS}")
if(NOT REPORT)
  message(FATAL_ERROR "no REPORT: the file that holds the check's report")
endif()
# A report of an earlier run must not stand for this one.
file(REMOVE "${REPORT}")

execute_process(
  COMMAND "${VALGRIND}" --tool=memcheck --error-exitcode=99 --expensive-definedness-checks=yes
          --track-origins=yes --num-callers=12 --error-limit=no
          "${PROGRAM}" ${ARGS}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")

if(status EQUAL 77)
  message("SKIPPED: nothing to check here")
  file(WRITE "${REPORT}" "${out}skipped: nothing to check here\n")
  return()
endif()

# Memcheck's last word, on standard error with its reports.
set(summary "")
if(err MATCHES "ERROR SUMMARY: ([0-9]+) errors from ([0-9]+) contexts")
  set(summary "${CMAKE_MATCH_1} reports from ${CMAKE_MATCH_2} places in the code")
  set(reports ${CMAKE_MATCH_1})
endif()
if(NOT status EQUAL 0 OR NOT out MATCHES "${DONE}" OR NOT summary OR NOT reports EQUAL 0)
  if(NOT summary)
    set(summary "no memcheck summary")
  endif()
  # The first reports say where; all of them go to a file beside the test.
  get_filename_component(name "${PROGRAM}" NAME)
  set(log "${CMAKE_CURRENT_BINARY_DIR}/${name}-memcheck.log")
  file(WRITE "${log}" "${err}")
  string(SUBSTRING "${err}" 0 8000 first)
  file(WRITE "${REPORT}" "${out}failed: exit status ${status}, ${summary}\n")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: exit status ${status}, ${summary}; "
                      "all of memcheck's output is in ${log}\n${first}")
endif()
message("memcheck: ${summary}")
file(WRITE "${REPORT}" "${out}passed: memcheck: ${summary}\n")
