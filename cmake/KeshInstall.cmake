# Installing the deliverables into a GNU layout as the CMake package Kesh.
#
# kesh_install(LIBRARIES <target>... INTERFACES <target>... PYTHON <module>...)
#
# LIBRARIES are the shared libraries that install into lib/ and export as
# Kesh::<target>: each gets a versioned SONAME (the project's major version)
# and an $ORIGIN run path, so the installed tree works wherever it is copied.
# INTERFACES are the header-only targets those libraries link, exported the
# same way. PYTHON are the extension modules, installed into
# KESH_INSTALL_PYTHONDIR with a run path to lib/.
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
# Debian's python3 looks here under /usr/local (its default prefix); the
# modules are built for this interpreter's version only.
set(KESH_INSTALL_PYTHONDIR lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages
  CACHE STRING "Where the Python modules install, relative to the prefix")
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
      set(installed)
      foreach(pair IN LISTS KESH_INSTALLED_DEPENDENCIES)
        string(REPLACE "=" ";" pair ${pair})
        list(GET pair 0 built)
        if(lib STREQUAL built)
          list(GET pair 1 installed)
        endif()
      endforeach()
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

function(kesh_install)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;INTERFACES;PYTHON" ${ARGN})

  # cmake --install --strip and the configured default, whichever is given.
  install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP ${KESH_INSTALL_STRIP})\nendif()")

  kesh_install_headers(${ARG_LIBRARIES} ${ARG_INTERFACES})
  foreach(target IN LISTS ARG_LIBRARIES ARG_INTERFACES)
    kesh_prepare_export(${target})
  endforeach()
  foreach(target IN LISTS ARG_LIBRARIES)
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR})
    # libtavo has no run path: its own dependencies are the system's, and
    # the plug-ins it opens are found beside it (tavo/Plugin.hpp).
    if(NOT target STREQUAL "tavo")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
  endforeach()
  # The plug-ins open binding libraries by their unversioned names, so the
  # name links install with the libraries themselves.
  install(TARGETS ${ARG_LIBRARIES} ${ARG_INTERFACES} EXPORT KeshTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT KeshTargets NAMESPACE Kesh:: DESTINATION ${KESH_INSTALL_CMAKEDIR})

  cmake_path(RELATIVE_PATH CMAKE_INSTALL_LIBDIR BASE_DIRECTORY ${KESH_INSTALL_PYTHONDIR}
    OUTPUT_VARIABLE python_to_lib)
  set_target_properties(${ARG_PYTHON} PROPERTIES INSTALL_RPATH "$ORIGIN/${python_to_lib}")
  install(TARGETS ${ARG_PYTHON} LIBRARY DESTINATION ${KESH_INSTALL_PYTHONDIR})

  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KeshConfig.cmake.in
    ${PROJECT_BINARY_DIR}/package/KeshConfig.cmake
    INSTALL_DESTINATION ${KESH_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/KeshConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/KeshConfig.cmake ${PROJECT_BINARY_DIR}/package/KeshConfigVersion.cmake
    DESTINATION ${KESH_INSTALL_CMAKEDIR})
endfunction()
