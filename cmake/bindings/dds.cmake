# The DDS binding: per data type a sample class, its entity view, its member table, its topic
# type support and its type-object registration, the enumerations and the
# request placeholders, over the table-driven codec and type-object builder
# that the DDS plug-in (libtavo-dds) carries. The DDS types of included
# interfaces come from their own DDS libraries (tavo-dds-vuqif), the layer's
# Timestamp from libtavo-dds.
function(kesh_binding_dds target interface definition included)
  kesh_generate(gen PACKAGE ${interface} DEFINITION ${definition} FAMILY dds SEARCH ${KESH_ICD_SEARCH})
  target_sources(${target} PRIVATE ${gen_SOURCES} ${gen_HEADERS})
  # The views of the included structs that the samples nest; their DDS
  # types come from the included interfaces' DDS libraries.
  kesh_add_included(${target} dds views "${included}")
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated/${interface}/include)
  target_link_libraries(${target} PUBLIC tavo_dds_api tavo-dds tavo-dds-vuqif)
  kesh_unity_by_group(${target})
  # Every unit parses the entry points' header (which includes the samples
  # and views) and the layer's publisher and subscribers.
  kesh_include_names(entries ${interface} ${gen_HEADERS})
  list(FILTER entries INCLUDE REGEX "DdsEntryPoints\\.hpp>$")
  kesh_precompile(${target} ${entries} <tavo/dds/TypeObjectRegistration.hpp> <tavo/ps/DdsPublisher.hpp>
    <tavo/ps/DdsSubscriber.hpp> <tavo/ps/MrvDdsSubscriber.hpp>)
endfunction()
