# The shell's services that the rest of the program (audio included) builds on.
add_library(quenzar_shell_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/command_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strict_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child_env.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_setup.cpp)
target_include_directories(quenzar_shell_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quenzar_shell_core PUBLIC quenzar_log nlohmann_json::nlohmann_json Threads::Threads)

# Prints what the shell services decide in a fresh process: the verbose flag is decided once per process.
add_executable(quenzar_shell_probe ${CMAKE_CURRENT_LIST_DIR}/tests/shell_probe.cpp)
target_link_libraries(quenzar_shell_probe PRIVATE quenzar_shell_core)

add_executable(quenzar_shell_core_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/command_error_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/data_dir_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/child_env_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/log_setup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/strict_json_test.cpp)
target_link_libraries(quenzar_shell_core_tests PRIVATE quenzar_shell_core GTest::gtest_main)
target_compile_definitions(quenzar_shell_core_tests PRIVATE
  QUENZAR_SHELL_PROBE="$<TARGET_FILE:quenzar_shell_probe>")
add_dependencies(quenzar_shell_core_tests quenzar_shell_probe)
gtest_discover_tests(quenzar_shell_core_tests PROPERTIES LABELS shell TIMEOUT 60)
