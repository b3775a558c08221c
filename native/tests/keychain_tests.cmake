# Tests of the secret-store client; the JavaScript-facing ones need the addon and a session bus.
add_executable(keychain_crypto_test ${CMAKE_CURRENT_LIST_DIR}/keychain_crypto_test.cpp)
target_link_libraries(keychain_crypto_test PRIVATE quenzar_keychain_client GTest::gtest_main)
gtest_discover_tests(keychain_crypto_test PROPERTIES LABELS addon TIMEOUT 60)
