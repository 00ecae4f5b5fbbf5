# kesh_generate(<var> PACKAGE <name> DEFINITION <file> OUTPUTS <kind>... [SEARCH <dir>...]
#               [INCLUDED] [TYPES <struct>...])
# Renders the generator's outputs for one package into
# ${CMAKE_BINARY_DIR}/generated/<package>/ and sets <var> to the files it makes.
# The include directory is ${CMAKE_BINARY_DIR}/generated/<package>/include.
set(KESH_GENERATOR_DIR ${CMAKE_SOURCE_DIR}/generator)
file(GLOB KESH_GENERATOR_FILES CONFIGURE_DEPENDS
  ${KESH_GENERATOR_DIR}/keshgen/*.py ${KESH_GENERATOR_DIR}/keshgen/templates/*)

function(kesh_generate var)
  cmake_parse_arguments(ARG "INCLUDED" "PACKAGE;DEFINITION" "OUTPUTS;SEARCH;TYPES" ${ARGN})
  string(SUBSTRING ${ARG_PACKAGE} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${ARG_PACKAGE} 1 -1 rest)
  set(P ${first}${rest})
  set(out ${CMAKE_BINARY_DIR}/generated/${ARG_PACKAGE})
  set(files)
  foreach(kind IN LISTS ARG_OUTPUTS)
    if(kind STREQUAL "types")
      list(APPEND files ${out}/include/${ARG_PACKAGE}/${P}Types.hpp ${out}/src/${P}Types.cpp)
    elseif(kind STREQUAL "cmds")
      list(APPEND files ${out}/include/${ARG_PACKAGE}/${P}Cmds.hpp)
    elseif(kind STREQUAL "traits")
      list(APPEND files ${out}/include/${ARG_PACKAGE}/${P}Traits.hpp ${out}/src/${P}Traits.cpp)
    elseif(kind STREQUAL "description")
      list(APPEND files ${out}/src/${P}Description.cpp)
    elseif(kind STREQUAL "proto")
      list(APPEND files ${out}/proto/${P}.proto)
    elseif(kind STREQUAL "vynclient")
      list(APPEND files ${out}/include/${ARG_PACKAGE}/vyn/${P}VynClients.hpp ${out}/src/${P}VynClients.cpp)
    elseif(kind STREQUAL "vynimpl")
      list(APPEND files ${out}/include/${ARG_PACKAGE}/vyn/${P}VynImpl.hpp ${out}/src/${P}VynImpl.cpp)
    else()
      message(FATAL_ERROR "kesh_generate: unknown output kind ${kind}")
    endif()
  endforeach()
  set(search_args)
  set(search_deps)
  foreach(dir IN LISTS ARG_SEARCH)
    list(APPEND search_args --search ${dir})
    file(GLOB xmls ${dir}/*.xml)
    list(APPEND search_deps ${xmls})
  endforeach()
  list(JOIN ARG_OUTPUTS "," kinds)
  get_filename_component(defdir ${ARG_DEFINITION} DIRECTORY)
  get_filename_component(defname ${ARG_DEFINITION} NAME_WE)
  set(tables)
  if(EXISTS ${defdir}/${defname}.tables.json)
    set(tables ${defdir}/${defname}.tables.json)
  endif()
  set(extra)
  if(ARG_INCLUDED)
    list(APPEND extra --included)
  endif()
  if(ARG_TYPES)
    list(JOIN ARG_TYPES "," types)
    list(APPEND extra --types ${types})
  endif()
  add_custom_command(
    OUTPUT ${files}
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${KESH_GENERATOR_DIR} PYTHONDONTWRITEBYTECODE=1
            ${Python3_EXECUTABLE} -m keshgen --definition ${ARG_DEFINITION} ${search_args}
            --package ${ARG_PACKAGE} --out ${out} --outputs ${kinds} ${extra}
    DEPENDS ${ARG_DEFINITION} ${search_deps} ${KESH_GENERATOR_FILES} ${tables}
    COMMENT "Generating ${kinds} of ${ARG_PACKAGE}"
    VERBATIM)
  set(${var} ${files} PARENT_SCOPE)
endfunction()
