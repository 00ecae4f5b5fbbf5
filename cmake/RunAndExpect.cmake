# cmake -DCOMMAND=<program> [-DARGS=<argument>] [-DEXPECT=<regex>] [-DSTATUS=<code>]
#       [-DERRORS=<regex>] -P RunAndExpect.cmake
# Passes when the program exits with STATUS (0 by default), its output
# matches EXPECT and its standard error ERRORS, each when given: a test's
# pass expression alone would ignore the exit code.
if(NOT DEFINED STATUS)
  set(STATUS 0)
endif()
execute_process(COMMAND ${COMMAND} ${ARGS} OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
message("${output}${errors}")
if(NOT result EQUAL STATUS)
  message(FATAL_ERROR "${COMMAND} exited with ${result}, not ${STATUS}")
endif()
if(DEFINED EXPECT AND NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "${COMMAND} did not print what was expected: ${EXPECT}")
endif()
if(DEFINED ERRORS AND NOT errors MATCHES "${ERRORS}")
  message(FATAL_ERROR "${COMMAND} did not write to its standard error what was expected: ${ERRORS}")
endif()
