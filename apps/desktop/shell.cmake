# The desktop program: dispatcher and command table, start-up, setup hook and the shell's modules.
add_library(quenzar_hud_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webview_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_state_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/second_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_modules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib.cpp)
target_include_directories(quenzar_hud_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quenzar_hud_lib PUBLIC quenzar_shell_core quenzar_framework quenzar_config quenzar_audio_wiring PkgConfig::GTK3)

add_executable(quenzar-hud ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(quenzar-hud PRIVATE quenzar_hud_lib)

add_executable(quenzar_hud_lib_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/dispatcher_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/shell_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/webview_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/launch_args_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/autostart_window_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/dispatch_command_test.cpp)
target_link_libraries(quenzar_hud_lib_tests PRIVATE quenzar_hud_lib PkgConfig::GIO GTest::gtest_main)
gtest_discover_tests(quenzar_hud_lib_tests PROPERTIES LABELS shell TIMEOUT 60)

# The shipped program plus a native listener that prints the events a second launch raises.
add_executable(quenzar_hud_harness ${CMAKE_CURRENT_LIST_DIR}/tests/hud_harness.cpp)
target_link_libraries(quenzar_hud_harness PRIVATE quenzar_hud_lib)

add_test(NAME shell_second_instance_and_exit
  COMMAND ${QUENZAR_TEST_RIGS}/xvfb-session
          ${CMAKE_CURRENT_LIST_DIR}/tests/rigs/second_instance_test.sh
          $<TARGET_FILE:quenzar_hud_harness> $<TARGET_FILE:quenzar-hud>)
set_tests_properties(shell_second_instance_and_exit PROPERTIES LABELS shell TIMEOUT 120)

# A whole capture in the shipped program, driven from its main window's page: PulseAudio plays into
# the fake microphone and the speaker sink, and the loopback fake relay records what is streamed.
# The sound server nests inside the X session, not around it: the X session sets a runtime
# directory of its own, which would hide an outer server from the program.
add_executable(quenzar_hud_capture_test ${CMAKE_CURRENT_LIST_DIR}/tests/capture_end_to_end_test.cpp)
target_include_directories(quenzar_hud_capture_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/audio/tests)
target_link_libraries(quenzar_hud_capture_test PRIVATE quenzar_hud_lib PkgConfig::WEBKIT GTest::gtest)
target_compile_definitions(quenzar_hud_capture_test PRIVATE
  QUENZAR_FAKE_RELAY_JS="${CMAKE_CURRENT_LIST_DIR}/audio/tests/fixtures/fake_relay.js"
  QUENZAR_NODE_MODULES="${CMAKE_SOURCE_DIR}/node_modules")
add_test(NAME audio_program_end_to_end
  COMMAND ${QUENZAR_TEST_RIGS}/xvfb-session ${QUENZAR_TEST_RIGS}/pulse-session
          $<TARGET_FILE:quenzar_hud_capture_test>)
set_tests_properties(audio_program_end_to_end PROPERTIES LABELS audio TIMEOUT 120)
