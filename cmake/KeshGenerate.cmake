# kesh_generate(<var> PACKAGE <name> DEFINITION <file> OUTPUTS <kind>... [SEARCH <dir>...])
# Renders the generator's outputs for one package into
# ${CMAKE_BINARY_DIR}/generated/<package>/ and sets <var> to the files it makes.
# The include directory is ${CMAKE_BINARY_DIR}/generated/<package>/include.
set(KESH_GENERATOR_DIR ${CMAKE_SOURCE_DIR}/generator)
file(GLOB KESH_GENERATOR_FILES CONFIGURE_DEPENDS
  ${KESH_GENERATOR_DIR}/keshgen/*.py ${KESH_GENERATOR_DIR}/keshgen/templates/*)

function(kesh_generate var)
  cmake_parse_arguments(ARG "" "PACKAGE;DEFINITION" "OUTPUTS;SEARCH" ${ARGN})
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
  add_custom_command(
    OUTPUT ${files}
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${KESH_GENERATOR_DIR} PYTHONDONTWRITEBYTECODE=1
            ${Python3_EXECUTABLE} -m keshgen --definition ${ARG_DEFINITION} ${search_args}
            --package ${ARG_PACKAGE} --out ${out} --outputs ${kinds}
    DEPENDS ${ARG_DEFINITION} ${search_deps} ${KESH_GENERATOR_FILES}
    COMMENT "Generating ${kinds} of ${ARG_PACKAGE}"
    VERBATIM)
  set(${var} ${files} PARENT_SCOPE)
endfunction()
