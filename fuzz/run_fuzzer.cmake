# Runs one fuzzer from its seed corpus for a bounded time or number of
# inputs, whichever ends first. Fails on any crash, leak, sanitizer report
# or timeout; the input that caused it is left in WORK_DIR/artifacts.
#   -DFUZZER=... -DSEEDS=dir -DWORK_DIR=dir -DSECONDS=n -DRUNS=n
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY "${WORK_DIR}/corpus" "${WORK_DIR}/artifacts")
get_filename_component(name "${FUZZER}" NAME)
# The first corpus directory receives new inputs; the seeds are only read.
execute_process(
  COMMAND "${FUZZER}" "${WORK_DIR}/corpus" "${SEEDS}"
          -max_total_time=${SECONDS} -runs=${RUNS} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 "-artifact_prefix=${WORK_DIR}/artifacts/"
  RESULT_VARIABLE status
  ERROR_VARIABLE log
  OUTPUT_VARIABLE out)
file(WRITE "${WORK_DIR}/last-run.log" "${out}${log}")

# The final statistics: how many inputs ran and how fast.
string(REGEX MATCH "stat::number_of_executed_units: *([0-9]+)" _ "${log}")
set(runs "${CMAKE_MATCH_1}")
string(REGEX MATCH "stat::average_exec_per_sec: *([0-9]+)" _ "${log}")
set(rate "${CMAKE_MATCH_1}")
string(REGEX MATCH "stat::new_units_added: *([0-9]+)" _ "${log}")
set(added "${CMAKE_MATCH_1}")

if(NOT status EQUAL 0)
  file(GLOB artifacts "${WORK_DIR}/artifacts/*")
  string(LENGTH "${log}" length)
  if(length GREATER 20000)
    math(EXPR from "${length} - 20000")
    string(SUBSTRING "${log}" ${from} -1 log)
  endif()
  message(FATAL_ERROR "${name} failed (exit ${status}) after ${runs} inputs; "
                      "reproducer: ${artifacts}\n${log}")
endif()
if(runs STREQUAL "")
  message(FATAL_ERROR "${name} printed no statistics:\n${log}")
endif()
message(STATUS "${name}: ${runs} inputs, ${rate} per second, ${added} new corpus entries")
