# The audio commands beside the capture: device lists, the recording path, the sound settings
# programs, the default input's mute state, the permission answers, and the start-up pruning of
# old meeting files. Included from this directory's CMakeLists.txt.
add_library(quenzar_audio_devices STATIC
  device_commands.cpp
  settings_programs.cpp
  prune.cpp
)
target_link_libraries(quenzar_audio_devices PUBLIC
  quenzar_audio_capture quenzar_core quenzar_pulse quenzar_process quenzar_log fmt::fmt Threads::Threads)

# The module's rows run for real: fake settings programs on PATH, fixture directories, sound
# servers that are absent or never answer.
audio_program(audio_devices_tests LINK quenzar_audio_wiring GTest::gtest_main
  FILES tests/settings_programs_test tests/prune_test tests/device_commands_test)
gtest_discover_tests(audio_devices_tests PROPERTIES LABELS audio TIMEOUT 60 DISCOVERY_TIMEOUT 60)

# Against a private PulseAudio server with the fake microphone (tests/rigs/pulse-session).
audio_program(audio_devices_pulse_tests FILES tests/devices_pulse_test LINK quenzar_audio_wiring GTest::gtest_main)
add_test(NAME audio_devices_pulse COMMAND ${QUENZAR_TEST_RIGS}/pulse-session $<TARGET_FILE:audio_devices_pulse_tests>)
set_tests_properties(audio_devices_pulse PROPERTIES LABELS audio TIMEOUT 120)
