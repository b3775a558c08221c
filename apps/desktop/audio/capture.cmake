# Microphone and system-audio capture, PulseAudio helpers, output route.
# Included from this directory's CMakeLists.txt.
add_library(quenzar_audio_capture STATIC
  output_route.cpp
  mic_samples.cpp
  mic_resampler.cpp
  mic_monitor.cpp
  alsa_devices.cpp
  mic_alsa.cpp
  mic.cpp
  loopback/linux.cpp
)
target_link_libraries(quenzar_audio_capture PUBLIC
  quenzar_audio_lib quenzar_pulse quenzar_log PkgConfig::PULSE PkgConfig::ALSA PkgConfig::SAMPLERATE fmt::fmt Threads::Threads)

# Tests that need no sound server.
audio_program(audio_capture_unit_tests LINK quenzar_audio_capture GTest::gtest_main
  FILES tests/output_route_test tests/pulse_connect_test tests/mic_samples_test tests/mic_monitor_test
        tests/mic_stream_test tests/loopback_test tests/supervision_test)
add_test(NAME audio_capture_unit COMMAND audio_capture_unit_tests)
set_tests_properties(audio_capture_unit PROPERTIES LABELS audio TIMEOUT 60)

# Tests against a private PulseAudio server that the rig starts and stops around them.
audio_program(audio_capture_pulse_tests LINK quenzar_audio_capture quenzar_audio_wiring GTest::gtest_main
  DEFINITIONS ${audio_relay_definitions}
  FILES tests/pulse_server_test tests/mic_capture_test tests/loopback_capture_test tests/supervision_pulse_test
        tests/supervision_capture_test tests/capture_faults_test)
# Each entry runs in a server of its own; tests that take the server down get their own entry.
foreach(group IN ITEMS "PulseServer.*:MicCapture.*" "LoopbackCapture.*" "SupervisionPulse.*" "RealCapture.*" "MicCaptureLoss.*"
                       "CaptureStart.*" "ServerStall.*" "ServerHung.*")
  string(REGEX REPLACE "[^A-Za-z]" "" suffix "${group}")
  add_test(NAME audio_capture_pulse_${suffix}
    COMMAND ${QUENZAR_TEST_RIGS}/pulse-session $<TARGET_FILE:audio_capture_pulse_tests> --gtest_filter=${group})
  set_tests_properties(audio_capture_pulse_${suffix} PROPERTIES LABELS audio TIMEOUT 120)
endforeach()
# Microphone behaviours on the real devices, one capture of up to 16 s per case.
add_test(NAME audio_capture_pulse_RealMicrophone
  COMMAND ${QUENZAR_TEST_RIGS}/pulse-session $<TARGET_FILE:audio_capture_pulse_tests> --gtest_filter=RealMicrophone.*)
set_tests_properties(audio_capture_pulse_RealMicrophone PROPERTIES LABELS audio TIMEOUT 300)

# CPU of the two capture threads per second of audio; run by hand inside the pulse-session rig.
audio_program(audio_capture_bench FILES tests/mic_loopback_bench LINK quenzar_audio_capture GTest::gtest)

# End-to-end click latency of the microphone lane through a whole capture; run by hand in the rig.
audio_program(audio_capture_latency_bench FILES tests/mic_click_bench LINK quenzar_audio_wiring GTest::gtest
  DEFINITIONS QUENZAR_CLICK_RELAY_JS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/mic_click_relay.js"
              QUENZAR_NODE_MODULES="${CMAKE_SOURCE_DIR}/node_modules")
