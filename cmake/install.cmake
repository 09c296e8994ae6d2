# Installation: the shared library, its public headers, a CMake package
# (find_package(NaloQuicClientLib) -> NaloQuicClientLib::NaloQuicClientLib)
# and a pkg-config file (naloquicclient.pc).
#
# The package files are written by hand rather than by install(EXPORT): the
# library's link interface names the in-tree transport target, which is built
# into the shared library and must not be handed to consumers. Both files
# locate the installation relative to themselves, so a tree installed with
# `cmake --install --prefix DIR` (or moved afterwards) still works.

set(NALO_PACKAGE_NAME NaloQuicClientLib)
set(NALO_PACKAGE_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${NALO_PACKAGE_NAME})
set(NALO_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS NaloQuicClientLib
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers keep their repository paths ("quicclient/client/...").
install(DIRECTORY ${PROJECT_SOURCE_DIR}/quicclient/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quicclient
  FILES_MATCHING PATTERN "*.h"
  PATTERN "detail" EXCLUDE)

# NALO_EXPORT, included by the public headers of every room.
install(FILES ${PROJECT_SOURCE_DIR}/nalo/export.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nalo)

# The log stand-in's sink control is exported by the library on platforms
# without Android's liblog; hosts use it to route or silence the log.
if(NOT ANDROID AND EXISTS ${PROJECT_SOURCE_DIR}/platform/androidlog/naloLogSink.h)
  install(FILES
    ${PROJECT_SOURCE_DIR}/platform/androidlog/naloLogSink.h
    ${PROJECT_SOURCE_DIR}/platform/androidlog/androidLog.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/platform/androidlog)
endif()

# With the built-in transport the msquic API header is ours and ships with
# the library, in a folder of the package's own: installed at the top of the
# include tree it would shadow (or be shadowed by) a real msquic's msquic.h in
# the same prefix. The package files put that folder on the include path, so
# <msquic.h> in the public headers finds it. A system msquic brings its own.
set(NALO_MSQUIC_INCLUDE_SUBDIR naloquicclient)
set(NALO_PACKAGE_EXTRA_INCLUDE "")
set(NALO_PACKAGE_EXTRA_LINK "")
set(NALO_PACKAGE_OWN_MSQUIC OFF)
if(TARGET nalo_transport)
  install(FILES ${PROJECT_SOURCE_DIR}/transport/include/msquic.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${NALO_MSQUIC_INCLUDE_SUBDIR})
  set(NALO_PACKAGE_OWN_MSQUIC ON)
elseif(NALO_SYSTEM_MSQUIC_INCLUDE_DIR)
  set(NALO_PACKAGE_EXTRA_INCLUDE "${NALO_SYSTEM_MSQUIC_INCLUDE_DIR}")
  set(NALO_PACKAGE_EXTRA_LINK "${NALO_SYSTEM_MSQUIC_LIBRARY}")
endif()

# Paths from the package files' own folders back to the prefix.
file(RELATIVE_PATH NALO_CONFIG_TO_PREFIX
  /nalo-prefix/${NALO_PACKAGE_CONFIG_DIR} /nalo-prefix)
file(RELATIVE_PATH NALO_PKGCONFIG_TO_PREFIX
  /nalo-prefix/${NALO_PKGCONFIG_DIR} /nalo-prefix)
string(REGEX REPLACE "/$" "" NALO_CONFIG_TO_PREFIX "${NALO_CONFIG_TO_PREFIX}")
string(REGEX REPLACE "/$" "" NALO_PKGCONFIG_TO_PREFIX "${NALO_PKGCONFIG_TO_PREFIX}")

set(_nalo_config_in ${PROJECT_BINARY_DIR}/package/${NALO_PACKAGE_NAME}Config.cmake.in)
file(WRITE ${_nalo_config_in} [=[
# CMake package of libNaloQuicClientLib. Provides the imported target
# NaloQuicClientLib::NaloQuicClientLib (the shared library, its include
# directory and C++17).
get_filename_component(_nalo_prefix "${CMAKE_CURRENT_LIST_DIR}/@NALO_CONFIG_TO_PREFIX@" ABSOLUTE)
if(NOT TARGET NaloQuicClientLib::NaloQuicClientLib)
  add_library(NaloQuicClientLib::NaloQuicClientLib SHARED IMPORTED)
  set_target_properties(NaloQuicClientLib::NaloQuicClientLib PROPERTIES
    IMPORTED_LOCATION "${_nalo_prefix}/@CMAKE_INSTALL_LIBDIR@/$<TARGET_FILE_NAME:NaloQuicClientLib>"
    IMPORTED_SONAME "$<TARGET_SONAME_FILE_NAME:NaloQuicClientLib>"
    INTERFACE_INCLUDE_DIRECTORIES "${_nalo_prefix}/@CMAKE_INSTALL_INCLUDEDIR@"
    INTERFACE_COMPILE_FEATURES cxx_std_17)
  if(@NALO_PACKAGE_OWN_MSQUIC@)
    set_property(TARGET NaloQuicClientLib::NaloQuicClientLib APPEND PROPERTY
      INTERFACE_INCLUDE_DIRECTORIES "${_nalo_prefix}/@CMAKE_INSTALL_INCLUDEDIR@/@NALO_MSQUIC_INCLUDE_SUBDIR@")
  endif()
  if(NOT "@NALO_PACKAGE_EXTRA_INCLUDE@" STREQUAL "")
    set_property(TARGET NaloQuicClientLib::NaloQuicClientLib APPEND PROPERTY
      INTERFACE_INCLUDE_DIRECTORIES "@NALO_PACKAGE_EXTRA_INCLUDE@")
    set_property(TARGET NaloQuicClientLib::NaloQuicClientLib APPEND PROPERTY
      INTERFACE_LINK_LIBRARIES "@NALO_PACKAGE_EXTRA_LINK@")
  endif()
endif()
unset(_nalo_prefix)
set(NaloQuicClientLib_FOUND TRUE)
]=])
configure_file(${_nalo_config_in} ${PROJECT_BINARY_DIR}/package/${NALO_PACKAGE_NAME}Config.cmake.gen @ONLY)
file(GENERATE
  OUTPUT ${PROJECT_BINARY_DIR}/package/${NALO_PACKAGE_NAME}Config.cmake
  INPUT ${PROJECT_BINARY_DIR}/package/${NALO_PACKAGE_NAME}Config.cmake.gen)

include(CMakePackageConfigHelpers)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/${NALO_PACKAGE_NAME}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)

install(FILES
  ${PROJECT_BINARY_DIR}/package/${NALO_PACKAGE_NAME}Config.cmake
  ${PROJECT_BINARY_DIR}/package/${NALO_PACKAGE_NAME}ConfigVersion.cmake
  DESTINATION ${NALO_PACKAGE_CONFIG_DIR})

set(_nalo_pc_cflags "-I\${includedir}")
if(NALO_PACKAGE_OWN_MSQUIC)
  string(APPEND _nalo_pc_cflags " -I\${includedir}/${NALO_MSQUIC_INCLUDE_SUBDIR}")
endif()
if(NALO_PACKAGE_EXTRA_INCLUDE)
  string(APPEND _nalo_pc_cflags " -I${NALO_PACKAGE_EXTRA_INCLUDE}")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/package/naloquicclient.pc
"prefix=\${pcfiledir}/${NALO_PKGCONFIG_TO_PREFIX}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}
# For a prefix the loader does not search: link with
# $(pkg-config --variable=rpath naloquicclient), or run with LD_LIBRARY_PATH.
rpath=-Wl,-rpath,\${libdir}

Name: naloquicclient
Description: Client library for media streaming over QUIC channels, a TCP content service and HTTP/1.1
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -lNaloQuicClientLib
Cflags: ${_nalo_pc_cflags}
")
install(FILES ${PROJECT_BINARY_DIR}/package/naloquicclient.pc DESTINATION ${NALO_PKGCONFIG_DIR})
