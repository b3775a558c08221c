# SttRelay: the JavaScript class and its relay session. The session (WebSocket framing, TLS, the
# upgrade) lives in a static library of its own so that it builds and can be driven without Node.
set(_relay_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(quenzar_stt_relay STATIC
  ${_relay_dir}/relay_channel.cpp
  ${_relay_dir}/relay_event.cpp
  ${_relay_dir}/relay_request.cpp
  ${_relay_dir}/relay_tls_roots.cpp
  ${_relay_dir}/ws_frame.cpp
  ${_relay_dir}/relay_session.cpp)
target_include_directories(quenzar_stt_relay PUBLIC ${_relay_dir})
target_compile_definitions(quenzar_stt_relay PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(quenzar_stt_relay PUBLIC nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
                                               Boost::boost Threads::Threads)
set_target_properties(quenzar_stt_relay PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
list(APPEND QUENZAR_ADDON_LIBS quenzar_stt_relay)
