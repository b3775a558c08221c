# The desktop program: dispatcher and command table, start-up, setup hook and the shell's modules.
add_library(quenzar_hud_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webview_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_state.cpp)
target_include_directories(quenzar_hud_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quenzar_hud_lib PUBLIC quenzar_shell_core quenzar_framework)

add_executable(quenzar_hud_lib_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/dispatcher_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/shell_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/webview_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/launch_args_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/autostart_window_state_test.cpp)
target_link_libraries(quenzar_hud_lib_tests PRIVATE quenzar_hud_lib PkgConfig::GIO GTest::gtest_main)
gtest_discover_tests(quenzar_hud_lib_tests PROPERTIES LABELS shell TIMEOUT 60)
