# Tests of the secret-store client and the addon's secret-storage functions.
add_executable(keychain_client_test
  ${CMAKE_CURRENT_LIST_DIR}/keychain_crypto_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keychain_bus_address_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keychain_text_test.cpp)
target_link_libraries(keychain_client_test PRIVATE quenzar_keychain_client GTest::gtest_main)
gtest_discover_tests(keychain_client_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS addon TIMEOUT 60)

# Each starts its own session buses (gnome-keyring, a bare bus, scripted services) through tests/rigs/keyring-session.
# Their helper processes (Python fixtures, children of Node.js) make them slow on a loaded machine.
foreach(_keychain_test keychain_secret_service keychain_limits)
  add_test(NAME addon.node.${_keychain_test}
           COMMAND node --test ${CMAKE_CURRENT_LIST_DIR}/${_keychain_test}.mjs)
  set_tests_properties(addon.node.${_keychain_test} PROPERTIES
    LABELS addon TIMEOUT 240
    ENVIRONMENT "QUENZAR_ADDON=$<TARGET_FILE:quenzar_audio>")
endforeach()
