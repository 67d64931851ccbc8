# The libraries of the host engine's own build (VANTORY_HOST_ENGINE_BUILD),
# each as a static archive or compiled into the engine, under the names the
# engine's folders link: Boost's come static through Boost_USE_STATIC_LIBS,
# fmt is used header-only (Debian ships no libfmt.a), libsodium's archive is
# packaged, and simdjson is compiled from Debian's own source of the installed
# version (Debian ships no libsimdjson.a; scripts/setup fetches the source
# package's simdjson.cpp, whose header is the installed simdjson.h).
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

if(NOT VANTORY_SIMDJSON_SOURCE OR NOT EXISTS "${VANTORY_SIMDJSON_SOURCE}")
  message(FATAL_ERROR "simdjson's source (${VANTORY_SIMDJSON_SOURCE}) is missing: run scripts/setup")
endif()
add_library(vantory_simdjson STATIC "${VANTORY_SIMDJSON_SOURCE}")
target_compile_options(vantory_simdjson PRIVATE -w)
add_library(simdjson::simdjson ALIAS vantory_simdjson)

find_library(VANTORY_SODIUM_ARCHIVE NAMES libsodium.a REQUIRED)
add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES IMPORTED_LOCATION "${VANTORY_SODIUM_ARCHIVE}")

# Nothing of the C library that loads name-service modules at run time: a
# host's modules belong to its own C library (kit/user_home.cpp reads the
# password file itself here).
add_compile_definitions(VANTORY_STATIC_ENGINE)
# Stripped: the engine is pushed to every host over SSH.
add_link_options(-static -s)
