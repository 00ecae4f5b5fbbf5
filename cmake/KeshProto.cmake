# kesh_protoc(<var> PROTO <file> [IMPORT_DIRS <dir>...] [DEPENDS <file>...])
# Compiles one schema with protoc's standard C++ generation into
# ${KESH_PROTO_OUT}/kesh/proto and sets <var> to the .pb.cc and .pb.h.
# Users include the headers as <kesh/proto/<name>.pb.h>, in the build and
# installed alike: the project's own folder keeps them apart from other
# packages' generated headers of the same name. Every schema's headers lie
# in that one folder, where protoc's headers find those of the schemas they
# import. The schema is registered under its bare file name, which is how
# the schemas that import it name it.
find_package(Protobuf REQUIRED)
set(KESH_PROTO_OUT ${CMAKE_BINARY_DIR}/generated/proto)
file(MAKE_DIRECTORY ${KESH_PROTO_OUT}/kesh/proto)

function(kesh_protoc var)
  cmake_parse_arguments(ARG "" "PROTO" "IMPORT_DIRS;DEPENDS" ${ARGN})
  get_filename_component(name ${ARG_PROTO} NAME_WE)
  get_filename_component(dir ${ARG_PROTO} DIRECTORY)
  set(paths --proto_path=${dir})
  foreach(d IN LISTS ARG_IMPORT_DIRS)
    list(APPEND paths --proto_path=${d})
  endforeach()
  add_custom_command(
    OUTPUT ${KESH_PROTO_OUT}/kesh/proto/${name}.pb.cc ${KESH_PROTO_OUT}/kesh/proto/${name}.pb.h
    COMMAND protobuf::protoc ${paths} --cpp_out=${KESH_PROTO_OUT}/kesh/proto ${ARG_PROTO}
    DEPENDS ${ARG_PROTO} ${ARG_DEPENDS} protobuf::protoc
    COMMENT "Compiling ${name}.proto"
    VERBATIM)
  set(${var} ${KESH_PROTO_OUT}/kesh/proto/${name}.pb.cc ${KESH_PROTO_OUT}/kesh/proto/${name}.pb.h PARENT_SCOPE)
endfunction()
