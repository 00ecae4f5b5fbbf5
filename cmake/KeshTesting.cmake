include(GoogleTest)

# The sanitizer suppressions of every test, in one folder; narrow, each with
# its reason.
set(KESH_SANITIZER_DIR ${CMAKE_SOURCE_DIR}/tests/sanitizers)
set(KESH_TEST_ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${KESH_SANITIZER_DIR}/tsan.supp")

# Registers every test of a GoogleTest executable with CTest, each bounded in
# time and run with the sanitizer suppressions. Discovery runs before the
# tests, so a build does not execute them.
# ENVIRONMENT "NAME=value" adds one variable of the caller's to that
# environment. (It travels as an environment modification: the discovery
# script would split a list of variables at its semicolons.)
function(kesh_add_gtest target)
  cmake_parse_arguments(ARG "" "ENVIRONMENT" "" ${ARGN})
  set(extra)
  if(ARG_ENVIRONMENT MATCHES "^([^=]+)=(.*)$")
    set(extra ENVIRONMENT_MODIFICATION "${CMAKE_MATCH_1}=set:${CMAKE_MATCH_2}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 ENVIRONMENT "${KESH_TEST_ENVIRONMENT}" ${extra} ${ARG_UNPARSED_ARGUMENTS})
endfunction()

# The same environment for a test registered with add_test.
function(kesh_test_environment test)
  set_tests_properties(${test} PROPERTIES ENVIRONMENT "${KESH_TEST_ENVIRONMENT}")
endfunction()
