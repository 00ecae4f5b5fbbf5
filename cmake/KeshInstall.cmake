# Installing the deliverables into a GNU layout as the CMake package Kesh.
#
# kesh_install(LIBRARIES <target>... INTERFACES <target>... PYTHON <module>...
#              PROGRAMS <target>...)
#
# LIBRARIES are the shared libraries that install into lib/ and export as
# Kesh::<target>: each gets a SONAME of the project's major and minor
# version (0.x promises no compatibility between minor versions), an
# $ORIGIN run path, so the installed tree works wherever it is copied, and a
# pkg-config file of its name. INTERFACES are the header-only targets those
# libraries link, exported the same way. PYTHON are the extension modules,
# installed where the interpreter looks for the prefix (KESH_INSTALL_PYTHONDIR)
# with a run path to lib/. PROGRAMS install into bin/ with a run path to lib/.
#
# The run paths are the old kind (DT_RPATH), which the loader searches
# before LD_LIBRARY_PATH and the system's cache: a library of one installed
# tree takes the libraries it needs from its own tree even when another
# tree is on the system's path, so two installations never mix in one
# process (the plug-ins themselves are opened from beside libtavo,
# tavo/Plugin.hpp).
#
# Headers follow the exported targets: every include directory of the
# source tree that a target hands to its users installs into include/ whole,
# and from the build tree only the headers a target is built from (the
# generator writes the tests' support headers beside the libraries' own).
#
# Every include directory and every dependency is rewritten for the
# installed tree here, after the targets are complete, rather than in each
# CMakeLists.txt: the build keeps its own paths and pkg-config targets, the
# package gets include/ and the dependencies' own CMake packages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESH_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kesh)
set(KESH_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# Empty: the directory that the build's interpreter searches for the prefix
# given at install time (cmake/kesh_python_dir.py), so `cmake --install
# --prefix /usr` of Debian's python3 puts them in lib/python3/dist-packages
# and /usr/local in lib/python3.X/dist-packages. The modules are built for
# this interpreter's version only.
set(kesh_python_dir_help "Where the Python modules install, relative to the prefix; empty: where the interpreter looks for the prefix")
get_property(help CACHE KESH_INSTALL_PYTHONDIR PROPERTY HELPSTRING)
# Build directories configured before the choice moved to install time hold
# the old default as if it had been given.
if(help STREQUAL "Where the Python modules install, relative to the prefix" AND
   KESH_INSTALL_PYTHONDIR STREQUAL "lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages")
  unset(KESH_INSTALL_PYTHONDIR CACHE)
endif()
set(KESH_INSTALL_PYTHONDIR "" CACHE STRING "${kesh_python_dir_help}")

# kesh_python_install_dir(<prefix> <var>): where the modules land under
# <prefix>, relative to it.
function(kesh_python_install_dir prefix var)
  if(KESH_INSTALL_PYTHONDIR)
    set(${var} ${KESH_INSTALL_PYTHONDIR} PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${Python3_EXECUTABLE} -I ${PROJECT_SOURCE_DIR}/cmake/kesh_python_dir.py ${prefix}
    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${var} ${dir} PARENT_SCOPE)
endfunction()
# The debug information names the build's own paths and is most of the
# libraries' size; -DKESH_INSTALL_STRIP=OFF keeps it.
option(KESH_INSTALL_STRIP "Strip the installed libraries and Python modules" ON)

# __FILE__, which log4cplus records with every log line, must not carry the
# build's absolute paths into the installed libraries. ccache with a base_dir
# that holds both trees already hands the compiler relative paths; a prefix
# map would then only keep other checkouts from sharing its cache.
# A build configured with CCACHE_DISABLE set (a clean build that measures
# the compiler) gets the prefix map too.
function(kesh_relative_file_macros)
  set(ccache_off FALSE)
  if(DEFINED ENV{CCACHE_DISABLE})
    string(TOLOWER "$ENV{CCACHE_DISABLE}" value)
    if(NOT value MATCHES "^(0|false|disable|no)$")
      set(ccache_off TRUE)
    endif()
  endif()
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND NOT ccache_off)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} --get-config base_dir
      OUTPUT_VARIABLE base OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(base)
      cmake_path(IS_PREFIX base "${CMAKE_SOURCE_DIR}" NORMALIZE source_under)
      cmake_path(IS_PREFIX base "${CMAKE_BINARY_DIR}" NORMALIZE build_under)
      if(source_under AND build_under)
        return()
      endif()
    endif()
  endif()
  add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/= -fmacro-prefix-map=${CMAKE_BINARY_DIR}/=)
endfunction()
kesh_relative_file_macros()

# What the build links through pkg-config, and the CMake package target that
# stands for it in an installed tree.
set(KESH_INSTALLED_DEPENDENCIES
  PkgConfig::LOG4CPLUS=log4cplus::log4cplus
  PkgConfig::ZMQ=cppzmq)

# The pkg-config modules that stand for the build's dependencies in the
# installed pkg-config files; other imported libraries are named by their
# files (-l<name>) with their include directories.
set(KESH_PKGCONFIG_MODULES
  PkgConfig::LOG4CPLUS=log4cplus
  PkgConfig::ZMQ=cppzmq
  protobuf::libprotobuf=protobuf)

# kesh_pair_value(<list variable> <key> <out>): the value of <key> in a
# list of key=value pairs, empty when it has none.
function(kesh_pair_value pairs key out)
  set(value)
  foreach(pair IN LISTS ${pairs})
    string(REPLACE "=" ";" pair ${pair})
    list(GET pair 0 name)
    if(key STREQUAL name)
      list(GET pair 1 value)
    endif()
  endforeach()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The directories a target's INTERFACE_INCLUDE_DIRECTORIES names, with the
# include directories of other targets it refers to expanded.
function(kesh_interface_include_dirs target out)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(result)
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<TARGET_PROPERTY:([^,>]+),INTERFACE_INCLUDE_DIRECTORIES>$")
      kesh_interface_include_dirs(${CMAKE_MATCH_1} nested)
      list(APPEND result ${nested})
    elseif(dir AND NOT dir MATCHES "NOTFOUND$")
      list(APPEND result ${dir})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Points the target's users at include/ once installed, and at the build's
# directories in the build tree; swaps pkg-config targets for packages.
function(kesh_prepare_export target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(dirs)
    set(rewritten)
    foreach(dir IN LISTS dirs)
      list(APPEND rewritten "$<BUILD_INTERFACE:${dir}>")
    endforeach()
    list(APPEND rewritten "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
    set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${rewritten}")
  endif()
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  if(libs)
    set(rewritten)
    foreach(lib IN LISTS libs)
      kesh_pair_value(KESH_INSTALLED_DEPENDENCIES "${lib}" installed)
      if(installed)
        list(APPEND rewritten "$<BUILD_INTERFACE:${lib}>" "$<INSTALL_INTERFACE:${installed}>")
      else()
        list(APPEND rewritten "${lib}")
      endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${rewritten}")
  endif()
endfunction()

# Installs the headers the targets hand to their users (see above). A
# library may carry generated headers of another's directory (the views of
# included structs), so the build tree's headers are matched against every
# target's directories.
function(kesh_install_headers)
  set(dirs)
  set(sources)
  foreach(target IN LISTS ARGN)
    kesh_interface_include_dirs(${target} target_dirs)
    list(APPEND dirs ${target_dirs})
    get_target_property(target_sources ${target} SOURCES)
    if(target_sources)
      list(APPEND sources ${target_sources})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  list(REMOVE_DUPLICATES sources)
  list(FILTER sources INCLUDE REGEX "\\.(h|hpp)$")
  foreach(dir IN LISTS dirs)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${dir}" NORMALIZE in_build)
    if(NOT in_build)
      install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h"
        # The templates of the Python modules need pybind11 and the modules'
        # own headers: they build the modules, they are not API.
        REGEX "/tavo/python$" EXCLUDE)
      continue()
    endif()
    foreach(source IN LISTS sources)
      cmake_path(IS_PREFIX dir "${source}" NORMALIZE under)
      if(under)
        cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE relative)
        cmake_path(GET relative PARENT_PATH subdir)
        install(FILES ${source} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${subdir})
      endif()
    endforeach()
  endforeach()
endfunction()

# The include directories of an imported target and of the imported targets
# it links, but the compiler's own: what a program needs to parse headers
# that include the dependency's.
function(kesh_imported_include_dirs target out)
  set(result)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  foreach(dir IN LISTS dirs)
    if(dir AND NOT dir MATCHES "NOTFOUND$|\\$<" AND NOT dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
      list(APPEND result ${dir})
    endif()
  endforeach()
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  foreach(lib IN LISTS libs)
    if(NOT lib MATCHES "\\$<" AND TARGET ${lib})
      kesh_imported_include_dirs(${lib} nested)
      list(APPEND result ${nested})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The linker flags that name an imported library by its file (-l<name>,
# with -L where the linker would not look), or for a target without a file
# the flags it carries itself.
function(kesh_imported_link_flags target out)
  get_target_property(location ${target} IMPORTED_LOCATION)
  if(NOT location)
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    foreach(config IN LISTS configs)
      get_target_property(location ${target} IMPORTED_LOCATION_${config})
      if(location)
        break()
      endif()
    endforeach()
  endif()
  set(flags)
  if(location)
    cmake_path(GET location FILENAME name)
    cmake_path(GET location PARENT_PATH dir)
    string(REGEX REPLACE "^lib([^.]+)\\..*$" "\\1" name "${name}")
    if(NOT dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
      list(APPEND flags -L${dir})
    endif()
    list(APPEND flags -l${name})
  else()
    get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
    foreach(lib IN LISTS libs)
      if(lib MATCHES "^-")
        list(APPEND flags ${lib})
      endif()
    endforeach()
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# Writes <target>.pc for an installed library: its include directory and the
# switches its headers need (those of the header-only targets it links
# included), -l<target>, and as Requires the other installed libraries and
# the dependencies' pkg-config modules it links publicly, so that
# `pkg-config --cflags --libs <target>` is all another build needs. The
# prefix is found from the file's own place: the tree may be moved.
function(kesh_write_pkgconfig target libraries interfaces)
  set(requires)
  set(cflags "-I\${includedir}")
  set(libs "-L\${libdir}" "-l${target}")
  set(queue ${target})
  set(seen ${target})
  while(queue)
    list(POP_FRONT queue current)
    get_target_property(definitions ${current} INTERFACE_COMPILE_DEFINITIONS)
    foreach(definition IN LISTS definitions)
      if(definition)
        list(APPEND cflags -D${definition})
      endif()
    endforeach()
    get_target_property(items ${current} INTERFACE_LINK_LIBRARIES)
    foreach(item IN LISTS items)
      kesh_pair_value(KESH_PKGCONFIG_MODULES "${item}" module)
      if(NOT item)
        continue()
      elseif(item IN_LIST libraries)
        list(APPEND requires ${item})
      elseif(item IN_LIST interfaces)
        if(NOT item IN_LIST seen)
          list(APPEND queue ${item})
          list(APPEND seen ${item})
        endif()
      elseif(module)
        list(APPEND requires ${module})
      elseif(TARGET ${item})
        kesh_imported_link_flags(${item} flags)
        kesh_imported_include_dirs(${item} dirs)
        list(APPEND libs ${flags})
        list(TRANSFORM dirs PREPEND -I)
        list(APPEND cflags ${dirs})
      elseif(item MATCHES "^-")
        list(APPEND libs ${item})
      else()
        message(FATAL_ERROR "${target} links ${item}, which has no form for its pkg-config file")
      endif()
    endforeach()
  endwhile()
  foreach(list requires cflags libs)
    list(REMOVE_DUPLICATES ${list})
    list(JOIN ${list} " " ${list})
  endforeach()
  cmake_path(RELATIVE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}/${KESH_INSTALL_PKGCONFIGDIR}
    OUTPUT_VARIABLE to_prefix)
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/package/pkgconfig/${target}.pc @ONLY CONTENT [=[
prefix=${pcfiledir}/@to_prefix@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: @target@
Description: lib@target@ of the kesh interface libraries
Version: @PROJECT_VERSION@
Requires: @requires@
Cflags: @cflags@
Libs: @libs@
]=])
  install(FILES ${PROJECT_BINARY_DIR}/package/pkgconfig/${target}.pc DESTINATION ${KESH_INSTALL_PKGCONFIGDIR})
endfunction()

# Installs the Python modules where kesh_python_install_dir says, for the
# prefix given at install time unless KESH_INSTALL_PYTHONDIR fixes it; their
# run paths lead from there to lib/.
function(kesh_install_python)
  kesh_python_install_dir(${CMAKE_INSTALL_PREFIX} configured)
  cmake_path(RELATIVE_PATH CMAKE_INSTALL_LIBDIR BASE_DIRECTORY ${configured} OUTPUT_VARIABLE to_lib)
  foreach(module IN LISTS ARGN)
    set_target_properties(${module} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
    target_link_options(${module} PRIVATE LINKER:--disable-new-dtags)
  endforeach()
  if(KESH_INSTALL_PYTHONDIR)
    install(TARGETS ${ARGN} LIBRARY DESTINATION ${KESH_INSTALL_PYTHONDIR})
    return()
  endif()
  install(CODE "
    execute_process(COMMAND \"${Python3_EXECUTABLE}\" -I \"${PROJECT_SOURCE_DIR}/cmake/kesh_python_dir.py\"
      \"\${CMAKE_INSTALL_PREFIX}\" OUTPUT_VARIABLE kesh_python_dir OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)")
  install(TARGETS ${ARGN} LIBRARY DESTINATION "\${kesh_python_dir}")
  # A prefix whose directory lies deeper or shallower than the configured
  # prefix's needs another way up to lib/.
  set(files)
  foreach(module IN LISTS ARGN)
    list(APPEND files "$<TARGET_FILE_NAME:${module}>")
  endforeach()
  install(CODE "
    set(to_lib \"${CMAKE_INSTALL_LIBDIR}\")
    cmake_path(RELATIVE_PATH to_lib BASE_DIRECTORY \"\${kesh_python_dir}\")
    set(to_lib_configured \"${to_lib}\")
    if(NOT to_lib STREQUAL to_lib_configured)
      foreach(file ${files})
        file(RPATH_CHANGE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${kesh_python_dir}/\${file}\"
          OLD_RPATH \"\\$ORIGIN/\${to_lib_configured}\" NEW_RPATH \"\\$ORIGIN/\${to_lib}\")
      endforeach()
    endif()")
endfunction()

function(kesh_install)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;INTERFACES;PYTHON;PROGRAMS" ${ARGN})

  # cmake --install --strip and the configured default, whichever is given.
  install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP ${KESH_INSTALL_STRIP})\nendif()")

  kesh_install_headers(${ARG_LIBRARIES} ${ARG_INTERFACES})
  foreach(target IN LISTS ARG_LIBRARIES)
    kesh_write_pkgconfig(${target} "${ARG_LIBRARIES}" "${ARG_INTERFACES}")
  endforeach()
  foreach(target IN LISTS ARG_LIBRARIES ARG_INTERFACES)
    kesh_prepare_export(${target})
  endforeach()
  foreach(target IN LISTS ARG_LIBRARIES)
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
    # libtavo has no run path: its own dependencies are the system's, and
    # the plug-ins it opens are found beside it (tavo/Plugin.hpp).
    if(NOT target STREQUAL "tavo")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
      target_link_options(${target} PRIVATE LINKER:--disable-new-dtags)
    endif()
  endforeach()
  # The plug-ins open binding libraries by their unversioned names, so the
  # name links install with the libraries themselves.
  install(TARGETS ${ARG_LIBRARIES} ${ARG_INTERFACES} EXPORT KeshTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT KeshTargets NAMESPACE Kesh:: DESTINATION ${KESH_INSTALL_CMAKEDIR})

  cmake_path(RELATIVE_PATH CMAKE_INSTALL_LIBDIR BASE_DIRECTORY ${CMAKE_INSTALL_BINDIR} OUTPUT_VARIABLE bin_to_lib)
  foreach(program IN LISTS ARG_PROGRAMS)
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
    target_link_options(${program} PRIVATE LINKER:--disable-new-dtags)
  endforeach()
  install(TARGETS ${ARG_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  kesh_install_python(${ARG_PYTHON})

  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KeshConfig.cmake.in
    ${PROJECT_BINARY_DIR}/package/KeshConfig.cmake
    INSTALL_DESTINATION ${KESH_INSTALL_CMAKEDIR})
  # 0.x: a new minor version may break what the last one offered.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/KeshConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/KeshConfig.cmake ${PROJECT_BINARY_DIR}/package/KeshConfigVersion.cmake
    DESTINATION ${KESH_INSTALL_CMAKEDIR})
endfunction()
