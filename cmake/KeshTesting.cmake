include(GoogleTest)

# The sanitizer settings of every test: one variable (see kesh_add_gtest).
# ThreadSanitizer's suppressions are in one folder; narrow, each with its
# reason.
set(KESH_SANITIZER_DIR ${CMAKE_SOURCE_DIR}/tests/sanitizers)
if("address" IN_LIST KESH_SANITIZERS)
  # LeakSanitizer, which checks at exit, scans the dynamic TLS of each thread
  # (that of libraries loaded with dlopen, the plug-ins) at the ranges the
  # runtime's __tls_get_addr interceptor noted. GCC 12's interceptor takes a
  # block that starts 16 bytes into a page, as a small heap block does when
  # its header opens the page, for one of glibc 2.19 to 2.24 and reads its
  # range from the two words before it: the check then faults on that range
  # ("Tracer caught signal 11 ... LeakSanitizer has encountered a fatal
  # error"), whichever thread ends the program. Since glibc 2.25 the blocks
  # are heap blocks, which the check reaches from each thread's own TLS
  # anyway: leaks are still found, and none is made up, without the
  # interceptor.
  set(KESH_TEST_ENVIRONMENT "LSAN_OPTIONS=intercept_tls_get_addr=0")
else()
  # The longest history of each thread, so that a report's earlier access
  # keeps its stack, which the suppressions match (tsan.supp says which
  # libzmq reads need it).
  set(KESH_TEST_ENVIRONMENT "TSAN_OPTIONS=suppressions=${KESH_SANITIZER_DIR}/tsan.supp:history_size=7")
  # The Python programs', which add tsan-python.supp: the sanitizer reads one
  # file.
  file(READ ${KESH_SANITIZER_DIR}/tsan.supp every)
  file(READ ${KESH_SANITIZER_DIR}/tsan-python.supp python)
  file(WRITE ${CMAKE_BINARY_DIR}/tsan-python.supp "${every}\n${python}")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${KESH_SANITIZER_DIR}/tsan.supp ${KESH_SANITIZER_DIR}/tsan-python.supp)
  # The C++ programs that a Python test starts take those of every test
  # alone (kesh_testing.cpp_environment), which the interpreter's would hide
  # races of theirs from.
  set(KESH_PYTHON_TEST_ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${CMAKE_BINARY_DIR}/tsan-python.supp:history_size=7"
    "KESH_CPP_TSAN_OPTIONS=suppressions=${KESH_SANITIZER_DIR}/tsan.supp:history_size=7")
endif()
if(NOT DEFINED KESH_PYTHON_TEST_ENVIRONMENT)
  set(KESH_PYTHON_TEST_ENVIRONMENT ${KESH_TEST_ENVIRONMENT})
endif()

# The time-out of every test of a GoogleTest executable, unless it names one.
set(KESH_GTEST_TIMEOUT 120)

# Registers every test of a GoogleTest executable with CTest, each bounded in
# time and run with the sanitizer suppressions. Discovery runs before the
# tests, so a build does not execute them.
# ENVIRONMENT "NAME=value" adds one variable of the caller's to that
# environment. (It travels as an environment modification: the discovery
# script would split a list of variables at its semicolons.) TIMEOUT gives
# each test's bound in seconds (120).
function(kesh_add_gtest target)
  cmake_parse_arguments(ARG "" "ENVIRONMENT;TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${KESH_GTEST_TIMEOUT})
  endif()
  set(extra)
  if(ARG_ENVIRONMENT MATCHES "^([^=]+)=(.*)$")
    set(extra ENVIRONMENT_MODIFICATION "${CMAKE_MATCH_1}=set:${CMAKE_MATCH_2}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${KESH_TEST_ENVIRONMENT}" ${extra} ${ARG_UNPARSED_ARGUMENTS})
endfunction()

# kesh_ending_timeouts(<runs> [TESTS <test>...] [GTESTS <target>...])
# The tests of how programs end run as many programs per case as
# KESH_ENDING_RUNS says when they run, <runs> without it: their time-outs,
# set for <runs>, grow in proportion when CTest runs them with more. TESTS are
# registered already, GTESTS with kesh_add_gtest. CTest applies the growth
# once every test is registered (tests/ending_runs), as it reads the tests.
function(kesh_ending_timeouts runs)
  cmake_parse_arguments(ARG "" "" "TESTS;GTESTS" ${ARGN})
  foreach(test ${ARG_TESTS})
    get_test_property(${test} TIMEOUT timeout)
    set_property(GLOBAL APPEND_STRING PROPERTY KESH_ENDING_TIMEOUTS
      "kesh_ending_timeout(${runs} ${timeout} [==[${test}]==])\n")
  endforeach()
  foreach(target ${ARG_GTESTS})
    # The tests that discovery found, listed by gtest_discover_tests.
    set_property(GLOBAL APPEND_STRING PROPERTY KESH_ENDING_TIMEOUTS
      "kesh_ending_timeout(${runs} ${KESH_GTEST_TIMEOUT} \${${target}_TESTS})\n")
  endforeach()
endfunction()

# A program that links tests/vyn/MisreadVptrChecks.cpp, which takes over
# UndefinedBehaviorSanitizer's vptr handler: the program exports it, so that
# the instrumented libraries it loads call it rather than the sanitizer's.
function(kesh_misread_vptr_checks target)
  if("undefined" IN_LIST KESH_SANITIZERS)
    target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=__ubsan_handle_dynamic_type_cache_miss*")
  endif()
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
# Clang's -Og is its -O1, which more than doubles the CPU time of a test unit
# over -O0; GCC's -Og costs no more than its -O0 and gives better code to the
# sanitizer builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(kesh_test_flags_default "-O0 -g1")
else()
  set(kesh_test_flags_default "-Og -g1")
endif()
set(KESH_TEST_CXX_FLAGS "${kesh_test_flags_default}" CACHE STRING
  "Optimisation and debug-information flags of test programs in RelWithDebInfo builds (empty: the build type's)")
macro(kesh_test_directory)
  if(KESH_TEST_CXX_FLAGS)
    separate_arguments(kesh_test_flags UNIX_COMMAND "${KESH_TEST_CXX_FLAGS}")
    add_compile_options("$<$<CONFIG:RelWithDebInfo>:${kesh_test_flags}>")
  endif()
endmacro()

# kesh_clang_fuzzer(<binary> SOURCES <src>... [FLAGS <flag>...] [LIBS <flag>...]
#                   [DEPENDS <file or target>...])
# A libFuzzer program built with clang++ (KESH_CLANGXX, found before the
# project is declared) whatever compiler builds the rest:
# each source is its own compile step, so the steps run in parallel with the
# rest of the build and a header change rebuilds what includes it.
function(kesh_clang_fuzzer binary)
  cmake_parse_arguments(ARG "" "" "SOURCES;FLAGS;LIBS;DEPENDS" ${ARGN})
  get_filename_component(name ${binary} NAME)
  set(objdir ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir)
  set(flags -std=c++17 -gline-tables-only -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -Wall -Wextra -Wno-unused-parameter ${ARG_FLAGS})
  set(objects)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(base ${src} NAME_WE)
    string(MD5 tag ${src})
    string(SUBSTRING ${tag} 0 8 tag)
    set(obj ${objdir}/${base}-${tag}.o)
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${obj})
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${KESH_CLANGXX} ${flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} ${ARG_DEPENDS}
      DEPFILE ${obj}.d
      COMMENT "Building fuzz object ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${binary})
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${KESH_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} ${ARG_LIBS} -o ${binary}
    DEPENDS ${objects}
    COMMENT "Linking fuzz target ${rel}"
    VERBATIM)
endfunction()
