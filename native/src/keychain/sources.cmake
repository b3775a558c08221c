# Secret storage in the freedesktop Secret Service (GDBus + OpenSSL) and its presence probe.
# The client is a library of its own so its tests need no Node-API; the JavaScript functions join the addon.
set(QUENZAR_KEYCHAIN_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(quenzar_keychain_client STATIC
  ${QUENZAR_KEYCHAIN_DIR}/secret_failure.cpp
  ${QUENZAR_KEYCHAIN_DIR}/secret_crypto.cpp
  ${QUENZAR_KEYCHAIN_DIR}/secret_bus.cpp
  ${QUENZAR_KEYCHAIN_DIR}/secret_session.cpp
  ${QUENZAR_KEYCHAIN_DIR}/secret_prompt.cpp
  ${QUENZAR_KEYCHAIN_DIR}/secret_items.cpp
  ${QUENZAR_KEYCHAIN_DIR}/keychain_entry.cpp
  ${QUENZAR_KEYCHAIN_DIR}/keychain_ops.cpp
  ${QUENZAR_KEYCHAIN_DIR}/presence_probe.cpp)
# Addon files are named from native/src ("keychain/secret_bus.hpp").
target_include_directories(quenzar_keychain_client PUBLIC ${QUENZAR_KEYCHAIN_DIR}/..)
# quenzar_crypto_static (addon.cmake) keeps the addon on its own OpenSSL; GIO is linked from the system.
target_link_libraries(quenzar_keychain_client PUBLIC PkgConfig::GIO quenzar_crypto_static quenzar_addon_thread)
set_target_properties(quenzar_keychain_client PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

list(APPEND QUENZAR_ADDON_SOURCES
  src/keychain/keychain_dispatch.cpp
  src/keychain/keychain_functions.cpp)
list(APPEND QUENZAR_ADDON_LIBS quenzar_keychain_client)

include(${CMAKE_CURRENT_LIST_DIR}/../../tests/keychain_tests.cmake)
