include(GoogleTest)

# The sanitizer suppressions of every test, in one folder; narrow, each with
# its reason.
set(KESH_SANITIZER_DIR ${CMAKE_SOURCE_DIR}/tests/sanitizers)
set(KESH_TEST_ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${KESH_SANITIZER_DIR}/tsan.supp")

# Registers every test of a GoogleTest executable with CTest, each bounded in
# time and run with the sanitizer suppressions. Discovery runs before the
# tests, so a build does not execute them.
# ENVIRONMENT adds variables of the caller's to that environment.
function(kesh_add_gtest target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  set(environment ${KESH_TEST_ENVIRONMENT} ${ARG_ENVIRONMENT})
  # The list is handed through the discovery script, which would split it.
  string(REPLACE ";" "\\;" environment "${environment}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 ENVIRONMENT "${environment}" ${ARG_UNPARSED_ARGUMENTS})
endfunction()

# The same environment for a test registered with add_test.
function(kesh_test_environment test)
  set_tests_properties(${test} PROPERTIES ENVIRONMENT "${KESH_TEST_ENVIRONMENT}")
endfunction()
