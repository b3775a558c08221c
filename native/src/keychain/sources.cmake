# Secret storage in the freedesktop Secret Service (GDBus + OpenSSL) and its presence probe.
# The client is a library of its own so its tests need no Node-API; the JavaScript functions join the addon.
quenzar_addon_library(quenzar_keychain_client
  secret_failure.cpp secret_crypto.cpp secret_bus.cpp secret_session.cpp secret_prompt.cpp secret_items.cpp
  keychain_entry.cpp keychain_ops.cpp presence_probe.cpp)
# quenzar_crypto_static (addon.cmake) keeps the addon on its own OpenSSL; GIO is linked from the system.
target_link_libraries(quenzar_keychain_client PUBLIC PkgConfig::GIO quenzar_crypto_static quenzar_addon_thread)

list(APPEND QUENZAR_ADDON_SOURCES
  src/keychain/keychain_dispatch.cpp
  src/keychain/keychain_functions.cpp)
list(APPEND QUENZAR_ADDON_LIBS quenzar_keychain_client)

include(${CMAKE_CURRENT_LIST_DIR}/../../tests/keychain_tests.cmake)
