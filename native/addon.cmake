# The addon quenzar_audio: build/native/quenzar_audio.node, loadable with require() by Node.js 20.
# It links no Node.js library: every Node-API function is looked up by name in the host at registration.

# Node-API declarations only (no library): Node's own include directory, else the pinned npm headers.
execute_process(COMMAND node -p "require('path').resolve(process.execPath, '../../include/node')"
                OUTPUT_VARIABLE QUENZAR_NODE_PREFIX_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
find_path(QUENZAR_NODE_API_INCLUDE_DIR node_api.h
          HINTS "${QUENZAR_NODE_PREFIX_INCLUDE}" /usr/include/node /usr/local/include/node
                "${CMAKE_SOURCE_DIR}/node_modules/node-api-headers/include" REQUIRED NO_DEFAULT_PATH)

# OpenSSL linked statically where the static archives exist: Node.js carries its own OpenSSL and
# exports its symbols, so a private copy keeps the addon independent of the host's version.
find_library(QUENZAR_LIBCRYPTO_A NAMES libcrypto.a)
find_library(QUENZAR_LIBSSL_A NAMES libssl.a)
add_library(quenzar_crypto_static INTERFACE)
add_library(quenzar_ssl_static INTERFACE)
if(QUENZAR_LIBCRYPTO_A AND QUENZAR_LIBSSL_A)
  target_link_libraries(quenzar_crypto_static INTERFACE "${QUENZAR_LIBCRYPTO_A}" Threads::Threads ${CMAKE_DL_LIBS})
  target_link_libraries(quenzar_ssl_static INTERFACE "${QUENZAR_LIBSSL_A}" quenzar_crypto_static)
else()
  target_link_libraries(quenzar_crypto_static INTERFACE OpenSSL::Crypto)
  target_link_libraries(quenzar_ssl_static INTERFACE OpenSSL::SSL OpenSSL::Crypto)
endif()
target_include_directories(quenzar_crypto_static INTERFACE "${OPENSSL_INCLUDE_DIR}")

set(QUENZAR_ADDON_FRAME_SOURCES
  src/frame/addon_error.cpp
  src/frame/callback_frame.cpp
  src/frame/exports.cpp
  src/frame/node_api_table.cpp
  src/frame/runtime.cpp
  src/frame/threadsafe_call.cpp
  src/frame/wrapped_object.cpp
  src/module.cpp)

# Compiled once, for the addon and for the native unit tests.
add_library(quenzar_addon_objects OBJECT ${QUENZAR_ADDON_FRAME_SOURCES} ${QUENZAR_ADDON_SOURCES})
set_target_properties(quenzar_addon_objects PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(quenzar_addon_objects PUBLIC src "${QUENZAR_NODE_API_INCLUDE_DIR}")
target_compile_definitions(quenzar_addon_objects PUBLIC NAPI_VERSION=6)
# fmt header-only: the result type formats error chains, and the addon must not need libfmt at run time.
target_link_libraries(quenzar_addon_objects PUBLIC ${QUENZAR_ADDON_LIBS} Boost::boost Threads::Threads fmt::fmt-header-only)

add_library(quenzar_audio SHARED)
target_link_libraries(quenzar_audio PRIVATE quenzar_addon_objects)
set_target_properties(quenzar_audio PROPERTIES
  PREFIX "" SUFFIX ".node" OUTPUT_NAME quenzar_audio
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
  LINK_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/exports.map")
# Two exported symbols (the registration and the API version it asks for); no undefined symbols left
# for the host to fill; bound at load, never unloaded.
target_link_options(quenzar_audio PRIVATE
  -static-libstdc++
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/exports.map
  -Wl,--exclude-libs,ALL
  -Wl,-z,defs -Wl,-z,now -Wl,-z,nodelete -Wl,-Bsymbolic)

# Tests
add_executable(quenzar_addon_unit_tests
  tests/unit/error_delivery_test.cpp
  tests/unit/node_api_table_test.cpp
  tests/unit/poison_mutex_test.cpp
  tests/unit/runtime_test.cpp
  tests/unit/shared_connection_test.cpp
  tests/unit/sqlcipher_build_test.cpp
  tests/unit/statement_cache_test.cpp
  tests/unit/utf8_text_test.cpp
  tests/unit/wrapped_object_test.cpp)
target_link_libraries(quenzar_addon_unit_tests PRIVATE quenzar_addon_objects GTest::gtest_main)
# The table test provides one Node-API function from the executable itself.
set_target_properties(quenzar_addon_unit_tests PROPERTIES ENABLE_EXPORTS ON)
gtest_discover_tests(quenzar_addon_unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS addon TIMEOUT 60)

file(GLOB QUENZAR_ADDON_NODE_TESTS CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.test.mjs")
foreach(test_file IN LISTS QUENZAR_ADDON_NODE_TESTS)
  get_filename_component(test_name "${test_file}" NAME_WE)
  add_test(NAME addon.node.${test_name}
           COMMAND node --expose-gc --test "${test_file}")
  set_tests_properties(addon.node.${test_name} PROPERTIES
    LABELS addon TIMEOUT 120
    ENVIRONMENT "QUENZAR_ADDON=$<TARGET_FILE:quenzar_audio>")
endforeach()
# Hundreds of short-lived Node.js processes: slow on a small machine.
set_tests_properties(addon.node.process_exit PROPERTIES TIMEOUT 300)
