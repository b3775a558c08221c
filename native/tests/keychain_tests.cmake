# Tests of the secret-store client and the addon's secret-storage functions.
add_executable(keychain_client_test
  ${CMAKE_CURRENT_LIST_DIR}/keychain_crypto_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keychain_bus_address_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keychain_text_test.cpp)
target_link_libraries(keychain_client_test PRIVATE quenzar_keychain_client GTest::gtest_main)
gtest_discover_tests(keychain_client_test PROPERTIES LABELS addon TIMEOUT 60)

# Starts its own session buses (gnome-keyring, a bare bus, a scripted service) through tests/rigs/keyring-session.
add_test(NAME addon.node.keychain_secret_service
         COMMAND node --test ${CMAKE_CURRENT_LIST_DIR}/keychain_secret_service.mjs)
set_tests_properties(addon.node.keychain_secret_service PROPERTIES
  LABELS addon TIMEOUT 120
  ENVIRONMENT "QUENZAR_ADDON=$<TARGET_FILE:quenzar_audio>")
