# cmake -DCOMMAND=<program> [-DARGS=<argument>] -DEXPECT=<regex> -P RunAndExpect.cmake
# Passes when the program exits with 0 and its output matches EXPECT: a
# test's pass expression alone would ignore the exit code.
execute_process(COMMAND ${COMMAND} ${ARGS} OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
message("${output}${errors}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${COMMAND} exited with ${result}")
endif()
if(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "${COMMAND} did not print what was expected: ${EXPECT}")
endif()
