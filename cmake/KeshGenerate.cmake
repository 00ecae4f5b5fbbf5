# kesh_generate(<prefix> PACKAGE <name> DEFINITION <file> FAMILY <family>
#               [OUTPUTS <output>...] [SEARCH <dir>...] [INCLUDED] [TYPES <struct>...])
# Renders one output family of a package into
# ${CMAKE_BINARY_DIR}/generated/<package>/. The file names come from the
# generator itself (asked at configure time), so they live in one place. Sets
# <prefix>_SOURCES, <prefix>_HEADERS, <prefix>_PROTOS and <prefix>_FILES.
# The include directory is ${CMAKE_BINARY_DIR}/generated/<package>/include.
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
    if(line MATCHES "^([a-z]+) (.+)$")
      if(CMAKE_MATCH_1 STREQUAL "source")
        list(APPEND sources ${CMAKE_MATCH_2})
      elseif(CMAKE_MATCH_1 STREQUAL "header")
        list(APPEND headers ${CMAKE_MATCH_2})
      else()
        list(APPEND protos ${CMAKE_MATCH_2})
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
