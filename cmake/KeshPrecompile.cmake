# kesh_precompile(<target> <header>...)
# Precompiles the heavy headers that every source of <target> parses (the
# middlewares' and pybind11's, the layer's class templates, the generated
# interface headers): in the generated per-type units they are a third to
# half of each compile, paid once per target instead. KESH_PRECOMPILE=OFF
# compiles without.
option(KESH_PRECOMPILE "Precompile the headers shared by the units of the generated libraries and modules" ON)
function(kesh_precompile target)
  if(NOT KESH_PRECOMPILE)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
  # ccache caches a unit that uses a precompiled header only with these
  # settings; it hashes the header's content all the same. Clang would also
  # refuse a cached header whose recorded time stamps differ from the files.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()
