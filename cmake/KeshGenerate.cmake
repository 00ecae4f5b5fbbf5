# kesh_generate(<prefix> PACKAGE <name> DEFINITION <file> FAMILY <family>
#               [OUTPUTS <output>...] [SEARCH <dir>...] [INCLUDED] [TYPES <struct>...])
# Renders one output family of a package into
# ${CMAKE_BINARY_DIR}/generated/<package>/. The file names come from the
# generator itself (asked at configure time), so they live in one place. Sets
# <prefix>_SOURCES, <prefix>_HEADERS, <prefix>_PROTOS and <prefix>_FILES.
# The include directory is ${CMAKE_BINARY_DIR}/generated/<package>/include.
# Each source that the generator puts in a batch (the sources of one struct
# or interface) gets that batch as its UNITY_GROUP, for targets built with
# kesh_unity_by_group.
set(KESH_GENERATOR_DIR ${CMAKE_SOURCE_DIR}/generator)
file(GLOB_RECURSE KESH_GENERATOR_FILES CONFIGURE_DEPENDS
  ${KESH_GENERATOR_DIR}/keshgen/*.py ${KESH_GENERATOR_DIR}/keshgen/templates/*.j2)

function(kesh_generate prefix)
  cmake_parse_arguments(ARG "INCLUDED" "PACKAGE;DEFINITION;FAMILY" "OUTPUTS;SEARCH;TYPES" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/${ARG_PACKAGE})
  set(args --definition ${ARG_DEFINITION} --package ${ARG_PACKAGE} --family ${ARG_FAMILY} --out ${out})
  set(deps ${ARG_DEFINITION})
  foreach(dir IN LISTS ARG_SEARCH)
    list(APPEND args --search ${dir})
    file(GLOB xmls ${dir}/*.xml)
    list(APPEND deps ${xmls})
  endforeach()
  if(ARG_OUTPUTS)
    list(JOIN ARG_OUTPUTS "," outputs)
    list(APPEND args --outputs ${outputs})
  endif()
  if(ARG_INCLUDED)
    list(APPEND args --included)
  endif()
  if(ARG_TYPES)
    list(JOIN ARG_TYPES "," types)
    list(APPEND args --types ${types})
  endif()
  get_filename_component(defdir ${ARG_DEFINITION} DIRECTORY)
  get_filename_component(defname ${ARG_DEFINITION} NAME_WE)
  if(EXISTS ${defdir}/${defname}.tables.json)
    list(APPEND deps ${defdir}/${defname}.tables.json)
  endif()
  set(run ${CMAKE_COMMAND} -E env PYTHONPATH=${KESH_GENERATOR_DIR} PYTHONDONTWRITEBYTECODE=1
          ${Python3_EXECUTABLE} -m keshgen ${args})

  # A new struct or interface in the definition changes the list of files.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deps} ${KESH_GENERATOR_FILES})
  execute_process(COMMAND ${run} --list OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "keshgen cannot plan ${ARG_FAMILY} of ${ARG_PACKAGE}: ${errors}")
  endif()
  set(sources)
  set(headers)
  set(protos)
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([a-z]+) ([^ ]+) (.+)$")
      set(path ${CMAKE_MATCH_3})
      if(CMAKE_MATCH_1 STREQUAL "source")
        list(APPEND sources ${path})
        if(NOT CMAKE_MATCH_2 STREQUAL "-")
          set_source_files_properties(${path} PROPERTIES UNITY_GROUP ${CMAKE_MATCH_2})
        endif()
      elseif(CMAKE_MATCH_1 STREQUAL "header")
        list(APPEND headers ${path})
      else()
        list(APPEND protos ${path})
      endif()
    endif()
  endforeach()
  set(files ${sources} ${headers} ${protos})
  add_custom_command(
    OUTPUT ${files}
    COMMAND ${run}
    DEPENDS ${deps} ${KESH_GENERATOR_FILES}
    COMMENT "Generating ${ARG_FAMILY} of ${ARG_PACKAGE}"
    VERBATIM)
  set(${prefix}_SOURCES ${sources} PARENT_SCOPE)
  set(${prefix}_HEADERS ${headers} PARENT_SCOPE)
  set(${prefix}_PROTOS ${protos} PARENT_SCOPE)
  set(${prefix}_FILES ${files} PARENT_SCOPE)
endfunction()

# kesh_include_names(<var> <package> <header>...)
# The generated headers of <package> as a source includes them
# (<package>/...), e.g. for a precompiled header that should not name the
# build directory.
function(kesh_include_names var package)
  set(names)
  foreach(header IN LISTS ARGN)
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR}/generated/${package}/include ${header})
    list(APPEND names <${rel}>)
  endforeach()
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# kesh_unity_by_group(<target>)
# Compiles the generated sources of <target> one batch per struct or
# interface: they include the same heavy headers and instantiate much of the
# same template code, which a batch compiles once. Sources without a batch
# (hand-written ones, and generated ones the generator keeps alone) stay
# their own units.
function(kesh_unity_by_group target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
