# kesh_protoc(<var> PROTO <file> [IMPORT_DIRS <dir>...] [DEPENDS <file>...])
# Compiles one schema with protoc's standard C++ generation into
# ${CMAKE_BINARY_DIR}/generated/proto and sets <var> to the .pb.cc and .pb.h.
# The schema is registered under its bare file name, which is how the schemas
# that import it name it.
find_package(Protobuf REQUIRED)
set(KESH_PROTO_OUT ${CMAKE_BINARY_DIR}/generated/proto)
file(MAKE_DIRECTORY ${KESH_PROTO_OUT})

function(kesh_protoc var)
  cmake_parse_arguments(ARG "" "PROTO" "IMPORT_DIRS;DEPENDS" ${ARGN})
  get_filename_component(name ${ARG_PROTO} NAME_WE)
  get_filename_component(dir ${ARG_PROTO} DIRECTORY)
  set(paths --proto_path=${dir})
  foreach(d IN LISTS ARG_IMPORT_DIRS)
    list(APPEND paths --proto_path=${d})
  endforeach()
  add_custom_command(
    OUTPUT ${KESH_PROTO_OUT}/${name}.pb.cc ${KESH_PROTO_OUT}/${name}.pb.h
    COMMAND protobuf::protoc ${paths} --cpp_out=${KESH_PROTO_OUT} ${ARG_PROTO}
    DEPENDS ${ARG_PROTO} ${ARG_DEPENDS} protobuf::protoc
    COMMENT "Compiling ${name}.proto"
    VERBATIM)
  set(${var} ${KESH_PROTO_OUT}/${name}.pb.cc ${KESH_PROTO_OUT}/${name}.pb.h PARENT_SCOPE)
endfunction()
