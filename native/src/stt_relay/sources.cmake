# SttRelay: the JavaScript class and its relay session. The session (WebSocket framing, TLS, the
# upgrade) lives in a static library of its own so that it builds and can be driven without Node.
quenzar_addon_library(quenzar_stt_relay
  relay_channel.cpp relay_connect.cpp relay_event.cpp relay_handshake.cpp relay_reader.cpp relay_request.cpp
  relay_tls_roots.cpp sorted_json.cpp relay_writer.cpp ws_frame.cpp relay_session.cpp)
target_compile_definitions(quenzar_stt_relay PUBLIC BOOST_ASIO_NO_DEPRECATED)
# The addon carries a private static OpenSSL where the archives exist (see addon.cmake); libssl must
# come before libcrypto on the link line, which naming both here guarantees.
find_library(QUENZAR_LIBCRYPTO_A NAMES libcrypto.a)
find_library(QUENZAR_LIBSSL_A NAMES libssl.a)
if(QUENZAR_LIBCRYPTO_A AND QUENZAR_LIBSSL_A)
  target_link_libraries(quenzar_stt_relay PUBLIC "${QUENZAR_LIBSSL_A}" "${QUENZAR_LIBCRYPTO_A}" ${CMAKE_DL_LIBS})
  target_include_directories(quenzar_stt_relay PRIVATE "${OPENSSL_INCLUDE_DIR}")
else()
  target_link_libraries(quenzar_stt_relay PUBLIC OpenSSL::SSL OpenSSL::Crypto)
endif()
target_link_libraries(quenzar_stt_relay PUBLIC quenzar_wire nlohmann_json::nlohmann_json Boost::boost Threads::Threads)

list(APPEND QUENZAR_ADDON_SOURCES src/stt_relay/relay_callback.cpp src/stt_relay/stt_relay_class.cpp)
list(APPEND QUENZAR_ADDON_LIBS quenzar_stt_relay)

# node --test suites, against a loopback `ws` server (root package.json) and raw sockets.
foreach(_relay_test endings wire tls lifetime object)
  add_test(NAME addon.node.relay_${_relay_test}
           COMMAND node --test ${CMAKE_CURRENT_LIST_DIR}/../../tests/relay_${_relay_test}.test.js)
  set_tests_properties(addon.node.relay_${_relay_test} PROPERTIES
    LABELS addon TIMEOUT 120
    ENVIRONMENT "QUENZAR_ADDON=$<TARGET_FILE:quenzar_audio>")
endforeach()

# The URL, header, framing, message-rewriting and command-channel checks that need no network.
add_executable(quenzar_relay_unit_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests/relay_url_test.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/../../tests/relay_frame_test.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/../../tests/relay_json_test.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/../../tests/relay_channel_test.cpp)
target_link_libraries(quenzar_relay_unit_tests PRIVATE quenzar_stt_relay GTest::gtest_main)
gtest_discover_tests(quenzar_relay_unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS addon TIMEOUT 60)

# The rewriting's memory and time per message shape; a program of its own, because it counts every
# allocation through its own operator new.
add_executable(quenzar_relay_cost_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests/relay_json_cost_test.cpp)
target_link_libraries(quenzar_relay_cost_tests PRIVATE quenzar_stt_relay GTest::gtest_main)
gtest_discover_tests(quenzar_relay_cost_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS addon TIMEOUT 240)
