# Starts or stops the Wine that runs the Windows tests: one persistent
# wineserver for the prefix in the build tree, so that no test leaves a
# server behind for CTest to wait on.
#   -DACTION=start|stop -DWINE=loader -DWINESERVER=wineserver -DPREFIX=dir -DLOG=file
# WINEPREFIX and WINEDEBUG come from the test's environment.
cmake_minimum_required(VERSION 3.25)

if(NOT "$ENV{WINEPREFIX}" STREQUAL PREFIX)
  message(FATAL_ERROR "WINEPREFIX is '$ENV{WINEPREFIX}', not ${PREFIX}")
endif()

# The server outlives this script: its output goes to the log, never to the
# pipes CTest reads.
function(run)
  execute_process(COMMAND ${ARGN}
    INPUT_FILE /dev/null OUTPUT_FILE "${LOG}.out" ERROR_FILE "${LOG}.err"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(READ "${LOG}.err" err)
    message(FATAL_ERROR "${ARGN}: ${status}\n${err}")
  endif()
endfunction()

if(ACTION STREQUAL "start")
  file(MAKE_DIRECTORY "${PREFIX}")
  # A server left over from an interrupted run would hold an older state;
  # -w waits until it has gone.
  foreach(option -k -w)
    execute_process(COMMAND "${WINESERVER}" ${option} INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET)
  endforeach()
  run("${WINESERVER}" -p)
  run("${WINE}" wineboot -i)
  message("wine prefix ready: ${PREFIX}")
elseif(ACTION STREQUAL "stop")
  foreach(option -k -w)
    execute_process(COMMAND "${WINESERVER}" ${option} INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET)
  endforeach()
  message("wine server stopped: ${PREFIX}")
else()
  message(FATAL_ERROR "ACTION must be start or stop, not '${ACTION}'")
endif()
