# kesh_add_binding(<interface> <middleware> [DEFINITION <file>] [SOURCES <file>...]
#                  [INCLUDED <package>:<Struct>[,<Struct>...]...])
# Builds libtavo-<middleware>-<interface>, the library that the middleware's
# plug-in loads for the interface: the generator's <middleware> family of the
# interface, the named structs of included interfaces that the binding
# carries, and any hand-written SOURCES. What a middleware adds (its schema
# compiler, its transport) lives in cmake/bindings/<middleware>.cmake as
# kesh_binding_<middleware>(<target> <interface> <definition> <included>).
# The definition defaults to <interface>.xml in the calling directory.

# kesh_add_included(<target> <family> <output> <included>)
# Adds to <target> the <output> of the generator's <family> for the named
# structs of each included interface, given as <package>:<Struct>[,<Struct>...].
function(kesh_add_included target family output included)
  foreach(entry IN LISTS included)
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 pkg)
    list(GET parts 1 types)
    string(REPLACE "," ";" types ${types})
    kesh_generate(inc PACKAGE ${pkg} DEFINITION ${KESH_ICD_DIR}/${pkg}/${pkg}.xml FAMILY ${family}
      OUTPUTS ${output} INCLUDED TYPES ${types} SEARCH ${KESH_ICD_SEARCH})
    target_sources(${target} PRIVATE ${inc_SOURCES} ${inc_HEADERS})
  endforeach()
endfunction()

file(GLOB kesh_binding_modules ${CMAKE_CURRENT_LIST_DIR}/bindings/*.cmake)
foreach(module IN LISTS kesh_binding_modules)
  include(${module})
endforeach()

function(kesh_add_binding interface middleware)
  cmake_parse_arguments(ARG "" "DEFINITION" "SOURCES;INCLUDED" ${ARGN})
  if(NOT ARG_DEFINITION)
    set(ARG_DEFINITION ${CMAKE_CURRENT_SOURCE_DIR}/${interface}.xml)
  endif()
  set(target tavo-${middleware}-${interface})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_link_libraries(${target} PUBLIC tavo-icd-${interface})
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  cmake_language(CALL kesh_binding_${middleware} ${target} ${interface} ${ARG_DEFINITION} "${ARG_INCLUDED}")
endfunction()

# The included definitions are found here.
set(KESH_ICD_DIR ${CMAKE_SOURCE_DIR}/platform/icd)
set(KESH_ICD_SEARCH ${KESH_ICD_DIR}/vuqif ${KESH_ICD_DIR}/pomif ${KESH_ICD_DIR}/gelif)
