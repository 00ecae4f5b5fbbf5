# The vyn binding: the interface's Protocol Buffers schema compiled by protoc,
# entity classes, clients, services and publish/subscribe entry points, over
# the vyn plug-in (ZeroMQ).
function(kesh_binding_vyn target interface definition included)
  kesh_generate(gen PACKAGE ${interface} DEFINITION ${definition} FAMILY vyn SEARCH ${KESH_ICD_SEARCH})
  set(imports ${KESH_VYN_PROTO_DIR} ${KESH_ICD_DIR}/tavo)
  set(imported ${KESH_VYN_PROTO_DIR}/vyn.proto ${KESH_ICD_DIR}/tavo/tavoTypes.proto)
  foreach(pkg vuqif pomif gelif)
    string(SUBSTRING ${pkg} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${pkg} 1 -1 rest)
    list(APPEND imports ${CMAKE_BINARY_DIR}/generated/${pkg}/proto)
    list(APPEND imported ${CMAKE_BINARY_DIR}/generated/${pkg}/proto/${first}${rest}.proto)
  endforeach()
  kesh_protoc(pb PROTO ${gen_PROTOS} IMPORT_DIRS ${imports} DEPENDS ${imported})
  target_sources(${target} PRIVATE ${pb} ${gen_SOURCES} ${gen_HEADERS})
  # protoc's unit parses only its own header and protobuf's: a precompiled
  # header of the binding would make it slower.
  set_source_files_properties(${pb} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  kesh_add_included(${target} vyn impl "${included}")
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated/${interface}/include ${KESH_PROTO_OUT})
  target_link_libraries(${target} PUBLIC tavo_vyn_api tavo-vyn tavo-vyn-types tavo-vyn-vuqif tavo-vyn-pomif
    tavo-vyn-gelif protobuf::libprotobuf)
  kesh_unity_by_group(${target})
  # Every unit parses the generated headers and the layer's class templates
  # they instantiate; clients and services only where there are interfaces.
  kesh_include_names(pch ${interface} ${gen_HEADERS})
  list(APPEND pch <tavo/ps/VynPublisherDelegator.hpp> <tavo/ps/VynSubscriberDelegator.hpp>
    <tavo/ps/VynMrvSubscriberDelegator.hpp>)
  if(gen_HEADERS MATCHES "VynClients\\.hpp")
    list(APPEND pch <tavo/rr/ClientStub.hpp> <tavo/rr/ServiceAdapter.hpp>)
  endif()
  kesh_precompile(${target} ${pch})
endfunction()
