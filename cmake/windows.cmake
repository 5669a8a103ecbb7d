# The Windows (MinGW-w64) side of the build; included from CMakeLists.txt.

enable_language(RC)

# nlohmann-json and the Boost headers (Beast, Asio) come from the host's
# Debian packages. Only their own folders join the cross compiler's include
# path, never the host's whole /usr/include.
set(TORVANE_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TORVANE_HOST_HEADERS})
foreach(dir boost nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/install-deps windows)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${TORVANE_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${TORVANE_HOST_HEADERS}
  INTERFACE_INCLUDE_DIRECTORIES ${TORVANE_HOST_HEADERS})

# Asio uses Winsock 2 and its extension functions.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TORVANE_HOST_HEADERS}
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

# libzip and zlib are static archives: no dllimport, and zlib joins the link.
find_library(TORVANE_ZLIB_STATIC NAMES libz.a REQUIRED)
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  ${TORVANE_ZLIB_STATIC} advapi32)
# hiredis' sockets are Winsock's.
set_property(TARGET PkgConfig::HIREDIS APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)

# Every program is linked statically (C and C++ runtimes, winpthreads), so
# that torvane.exe runs without any DLL beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
# Big translation units (Beast) exceed the default COFF section count.
add_compile_options(-Wa,-mbig-obj)
# GCC 12 at -O2 warns -Wrestrict inside libstdc++'s own `"text" + string`
# (a known false alarm of that compiler: the copy it names cannot overlap).
# With warnings as errors it would fail the build on correct code.
add_compile_options(-Wno-restrict)

# Big translation units aside, a Release .exe carries no symbols.
add_link_options($<$<CONFIG:Release>:-s>)

# libmosquitto is built as a static archive only (scripts/windows-libs), under
# its own name; its pkg-config file names the shared library. Its TLS is
# OpenSSL's, static too (libssl before libcrypto, then the system libraries
# libcrypto uses): torvane.exe needs no DLL for mqtts://.
find_library(TORVANE_MOSQUITTO_STATIC NAMES libmosquitto_static.a REQUIRED)
find_library(TORVANE_SSL_STATIC NAMES libssl.a REQUIRED)
find_library(TORVANE_CRYPTO_STATIC NAMES libcrypto.a REQUIRED)
set_property(TARGET PkgConfig::MOSQUITTO PROPERTY INTERFACE_LINK_LIBRARIES
  ${TORVANE_MOSQUITTO_STATIC} ${TORVANE_SSL_STATIC} ${TORVANE_CRYPTO_STATIC} ws2_32 gdi32 crypt32)
set_property(TARGET PkgConfig::MOSQUITTO APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
  LIBMOSQUITTO_STATIC)

# libsodium is a static archive (scripts/windows-libs): its headers must not
# ask for the DLL's imports; its random bytes come from advapi32.
set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_LINK_LIBRARIES advapi32)
# libmodbus is a static archive on Winsock (scripts/windows-libs).
find_library(TORVANE_MODBUS_STATIC NAMES libmodbus.a REQUIRED)
set_property(TARGET PkgConfig::MODBUS PROPERTY INTERFACE_LINK_LIBRARIES ${TORVANE_MODBUS_STATIC} ws2_32)
