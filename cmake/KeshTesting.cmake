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

# Test programs, their peers and helper libraries are compiled for build
# time: what they test lives in the libraries, which keep the build type's
# optimisation and debug information. Called at the top of a test directory,
# it holds for every target made there and below. Only the default build type
# is changed; KESH_TEST_CXX_FLAGS="" keeps the build type's flags for tests.
set(KESH_TEST_CXX_FLAGS "-Og -g1" CACHE STRING
  "Optimisation and debug-information flags of test programs in RelWithDebInfo builds (empty: the build type's)")
macro(kesh_test_directory)
  if(KESH_TEST_CXX_FLAGS)
    separate_arguments(kesh_test_flags UNIX_COMMAND "${KESH_TEST_CXX_FLAGS}")
    add_compile_options("$<$<CONFIG:RelWithDebInfo>:${kesh_test_flags}>")
  endif()
endmacro()
