include(GoogleTest)

# Registers every test of a GoogleTest executable with CTest, each bounded in
# time. Discovery runs before the tests, so a build does not execute them.
function(kesh_add_gtest target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 ${ARGN})
endfunction()
