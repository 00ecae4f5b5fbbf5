# kesh_python_module(<name> SOURCES <src>... [LINK <target>...] [PRECOMPILE <header>...] [BATCHED])
# A Python extension module for Debian's interpreter, written to
# ${KESH_PYTHON_DIR}. Every module shares pybind11's registry of classes, so
# all are built by this one function with the same pybind11 and flags.
# PRECOMPILE names the headers every source of a module with many sources
# parses (kesh_precompile). BATCHED compiles generated sources in the batches
# the generator lists (kesh_unity_by_group) where the compiler is Clang: a
# unit of two data types takes it about 18 s, where GCC would need over 30.
set(PYBIND11_FINDPYTHON ON)
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 2.10 CONFIG REQUIRED)
set(KESH_PYTHON_DIR ${CMAKE_BINARY_DIR}/python)
# What every module reads of the interpreter's own state (whether signals
# wait for their handlers): C, the language of the interpreter's internal
# headers.
enable_language(C)
add_library(kesh_python_signals OBJECT ${PROJECT_SOURCE_DIR}/platform/python/ravivozur/PendingSignals.c)
target_link_libraries(kesh_python_signals PRIVATE Python3::Module)
set_target_properties(kesh_python_signals PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
# The sanitizer runtime that must come before everything else in the
# interpreter; UndefinedBehaviorSanitizer's alone needs no such place.
if("address" IN_LIST KESH_SANITIZERS)
  set(KESH_SANITIZE_LIB asan)
elseif("thread" IN_LIST KESH_SANITIZERS)
  set(KESH_SANITIZE_LIB tsan)
endif()
# The programs per case of the Python tests of how programs end, unless
# KESH_ENDING_RUNS says otherwise: one under the sanitizers, whose programs
# are slow (KESH_ENDING_RUNS_DEFAULT of those tests; see kesh_ending_timeouts).
if(KESH_SANITIZE_LIB)
  set(KESH_PYTHON_ENDING_RUNS 1)
else()
  set(KESH_PYTHON_ENDING_RUNS 3)
endif()
# What the tests of how programs end take for "at once" (KESH_AT_ONCE_MS):
# a second, three under the sanitizers, whose programs run several times
# slower.
if(KESH_SANITIZERS)
  set(KESH_AT_ONCE_MS 3000)
else()
  set(KESH_AT_ONCE_MS 1000)
endif()

function(kesh_python_module name)
  cmake_parse_arguments(ARG "BATCHED" "" "SOURCES;LINK;PRECOMPILE" ${ARGN})
  pybind11_add_module(${name} MODULE NO_EXTRAS ${ARG_SOURCES})
  if(ARG_PRECOMPILE)
    kesh_precompile(${name} ${ARG_PRECOMPILE})
  endif()
  if(ARG_BATCHED AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    kesh_unity_by_group(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LINK} kesh_python_signals)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/platform/python/include)
  # The error texts name the argument types only with detailed messages.
  target_compile_definitions(${name} PRIVATE PYBIND11_DETAILED_ERROR_MESSAGES)
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${KESH_PYTHON_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH ${CMAKE_BINARY_DIR}/lib)
endfunction()

# kesh_python_test_environment(<var>): what an interpreter that imports the
# built modules needs in a test, beside its PYTHONPATH.
function(kesh_python_test_environment var)
  set(env "PYTHONDONTWRITEBYTECODE=1" ${KESH_PYTHON_TEST_ENVIRONMENT})
  if(KESH_SANITIZE_LIB)
    # The interpreter is not instrumented: the runtime must come first, and
    # with it the C++ runtime whose throw it intercepts (the interpreter does
    # not link it).
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${KESH_SANITIZE_LIB}.so
      OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
      OUTPUT_VARIABLE cxx OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND env "LD_PRELOAD=${runtime} ${cxx}" "ASAN_OPTIONS=detect_leaks=0")
  endif()
  set(${var} ${env} PARENT_SCOPE)
endfunction()

# kesh_pytest(<name> <test file> [TIMEOUT <s>] [DEPENDS <module>...] [PYTHONPATH <dir>] [DDS] [ARGS <arg>...])
# One pytest file as one CTest test, with the built modules and the helpers
# shared by the Python tests (tests/support/python) importable; PYTHONPATH
# makes <dir> alone importable instead. ARGS go to pytest (e.g. -k <expr>, to
# share a file's cases among several CTest tests). DDS: the test runs Fast DDS, which
# fails AddressSanitizer's sized-delete check when it deletes a participant
# (see KESH_DDS_TEST_ENVIRONMENT); the check is left out beside the
# interpreter's own options.
function(kesh_pytest name file)
  cmake_parse_arguments(ARG "DDS" "TIMEOUT;PYTHONPATH" "DEPENDS;ARGS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_PYTHONPATH)
    set(ARG_PYTHONPATH ${KESH_PYTHON_DIR}:${PROJECT_SOURCE_DIR}/tests/support/python)
  endif()
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${file} ${ARG_ARGS})
  kesh_python_test_environment(env)
  list(PREPEND env "PYTHONPATH=${ARG_PYTHONPATH}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${env}" LABELS python)
  if(ARG_DDS AND "address" IN_LIST KESH_SANITIZERS)
    set_property(TEST ${name} PROPERTY ENVIRONMENT_MODIFICATION
      "ASAN_OPTIONS=string_append::new_delete_type_mismatch=0")
  endif()
endfunction()
