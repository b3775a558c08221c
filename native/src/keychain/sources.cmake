# Secret storage in the freedesktop Secret Service (GDBus + OpenSSL) and its presence probe.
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
target_include_directories(quenzar_keychain_client PUBLIC ${QUENZAR_KEYCHAIN_DIR})
target_link_libraries(quenzar_keychain_client PUBLIC PkgConfig::GIO OpenSSL::Crypto)
set_target_properties(quenzar_keychain_client PROPERTIES POSITION_INDEPENDENT_CODE ON)

list(APPEND QUENZAR_ADDON_LIBS quenzar_keychain_client)

include(${CMAKE_CURRENT_LIST_DIR}/../../tests/keychain_tests.cmake OPTIONAL)
