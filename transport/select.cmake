# Picks the library behind <msquic.h> and exposes it as nalo::msquic.
#   NALO_TRANSPORT=AUTO    a system msquic when both its header and libmsquic
#                          are found, our own layer otherwise
#   NALO_TRANSPORT=SYSTEM  the system msquic, or a configure error
#   NALO_TRANSPORT=BUILTIN our own layer over ngtcp2 + GnuTLS
set(_nalo_transport_mode "${NALO_TRANSPORT}")
string(TOUPPER "${_nalo_transport_mode}" _nalo_transport_mode)
if(NOT _nalo_transport_mode MATCHES "^(AUTO|SYSTEM|BUILTIN)$")
  message(FATAL_ERROR "NALO_TRANSPORT must be AUTO, SYSTEM or BUILTIN, not '${NALO_TRANSPORT}'")
endif()

set(_nalo_use_system_msquic OFF)
if(NOT _nalo_transport_mode STREQUAL "BUILTIN")
  # NO_CMAKE_PATH keeps our own transport/include out of the search.
  find_path(NALO_SYSTEM_MSQUIC_INCLUDE_DIR msquic.h PATH_SUFFIXES msquic NO_CMAKE_PATH)
  find_library(NALO_SYSTEM_MSQUIC_LIBRARY NAMES msquic)
  if(NALO_SYSTEM_MSQUIC_INCLUDE_DIR AND NALO_SYSTEM_MSQUIC_LIBRARY)
    set(_nalo_use_system_msquic ON)
  elseif(_nalo_transport_mode STREQUAL "SYSTEM")
    message(FATAL_ERROR "NALO_TRANSPORT=SYSTEM but msquic.h / libmsquic were not found")
  endif()
endif()

# Three targets:
#   nalo_msquic_headers  <msquic.h> only, for code compiled into the library
#   nalo_msquic_backend  what the library itself is built on
#   nalo::msquic         the process's one transport, as an application
#                        reaches it: with our own layer that is the client
#                        library, which exports MsQuicOpenVersion and
#                        MsQuicClose, so settings set through the table
#                        a program opens reach the client's connections too.
# A program that compiles the library's or the transport's objects itself
# (unit tests against internal headers, fuzz targets) calls
# nalo_use_static_transport() instead: its nalo::msquic is then the static
# transport, still one copy in the process.
add_library(nalo_msquic_headers INTERFACE)
add_library(nalo_msquic_backend INTERFACE)
add_library(nalo_msquic INTERFACE)
if(_nalo_use_system_msquic)
  message(STATUS "QUIC transport: system msquic (${NALO_SYSTEM_MSQUIC_LIBRARY})")
  target_include_directories(nalo_msquic_headers INTERFACE ${NALO_SYSTEM_MSQUIC_INCLUDE_DIR})
  target_link_libraries(nalo_msquic_backend INTERFACE ${NALO_SYSTEM_MSQUIC_LIBRARY})
  target_link_libraries(nalo_msquic INTERFACE nalo_msquic_headers ${NALO_SYSTEM_MSQUIC_LIBRARY})
else()
  message(STATUS "QUIC transport: built-in (ngtcp2 + GnuTLS)")
  pkg_check_modules(NALO_NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
  file(GLOB_RECURSE _nalo_transport_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(nalo_transport STATIC ${_nalo_transport_sources})
  target_include_directories(nalo_transport
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(nalo_transport PUBLIC PkgConfig::NALO_NGTCP2 Threads::Threads)
  set_target_properties(nalo_transport PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(nalo_msquic_headers INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(nalo_msquic_backend INTERFACE nalo_transport)
  # Read on the program being linked, so every library on its link line
  # resolves to the same copy.
  target_link_libraries(nalo_msquic INTERFACE nalo_msquic_headers
    $<IF:$<BOOL:$<TARGET_PROPERTY:NALO_STATIC_TRANSPORT>>,nalo_transport,NaloQuicClientLib>)
endif()
add_library(nalo::msquic ALIAS nalo_msquic)

# For programs that link the transport's or the library's objects
# themselves: every nalo::msquic on their link line becomes the static
# transport rather than the client library's.
function(nalo_use_static_transport target)
  set_target_properties(${target} PROPERTIES NALO_STATIC_TRANSPORT ON)
  target_link_libraries(${target} PRIVATE nalo::msquic)
endfunction()
