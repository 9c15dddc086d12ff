# Every outside library, found once; targets use the vl_dep:: names below.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

# What the libraries under fuzzing need too (runtime, protocol, quic, telemetry, server).
find_package(spdlog REQUIRED)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
find_package(nlohmann_json REQUIRED)

if(NOT VL_FUZZ)
  find_package(GTest REQUIRED)
  if(VL_BENCH)
    find_package(benchmark REQUIRED)
  endif()
  pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
  pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
  pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
else()
  find_package(GTest QUIET)
endif()

# Standalone Asio, header-only.
add_library(vl_dep_asio INTERFACE)
# Asio picks its coroutine-frame allocator by whether a standard header came before it, so two
# files could disagree (malloc in one, operator delete in the other): pin the choice everywhere.
target_compile_definitions(vl_dep_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                                                 ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(vl_dep_asio INTERFACE Threads::Threads)
add_library(vl_dep::asio ALIAS vl_dep_asio)

# toml++ header-only: Debian's compiled library is built with exceptions.
if(NOT VL_FUZZ)
  add_library(vl_dep_tomlpp INTERFACE)
  target_include_directories(vl_dep_tomlpp SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIRS})
  target_compile_definitions(vl_dep_tomlpp INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=0)
  add_library(vl_dep::tomlpp ALIAS vl_dep_tomlpp)
endif()
