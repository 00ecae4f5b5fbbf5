# The OPC UA binding: per data type an entity class whose fields are OPC UA
# data values (one node per field), its data-entity and publisher entry
# points, over the class templates of tavo_opcua_api and the OPC UA plug-in
# (libtavo-opcua) with its client.
function(kesh_binding_opcua target interface definition included)
  kesh_generate(gen PACKAGE ${interface} DEFINITION ${definition} FAMILY opcua)
  target_sources(${target} PRIVATE ${gen_SOURCES} ${gen_HEADERS})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated/${interface}/include)
  target_link_libraries(${target} PUBLIC tavo_opcua_api)
  kesh_unity_by_group(${target})
endfunction()
