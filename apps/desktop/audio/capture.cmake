# Microphone and system-audio capture, PulseAudio helpers, output route.
# Included from this directory's CMakeLists.txt.
set(QUENZAR_CAPTURE_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(quenzar_audio_capture STATIC
  ${QUENZAR_CAPTURE_DIR}/output_route.cpp
  ${QUENZAR_CAPTURE_DIR}/mic_samples.cpp
  ${QUENZAR_CAPTURE_DIR}/mic_resampler.cpp
  ${QUENZAR_CAPTURE_DIR}/mic_monitor.cpp
  ${QUENZAR_CAPTURE_DIR}/alsa_devices.cpp
  ${QUENZAR_CAPTURE_DIR}/mic_alsa.cpp
  ${QUENZAR_CAPTURE_DIR}/mic.cpp
  ${QUENZAR_CAPTURE_DIR}/loopback/linux.cpp
)
target_link_libraries(quenzar_audio_capture PUBLIC
  quenzar_audio_lib quenzar_pulse quenzar_log PkgConfig::PULSE PkgConfig::ALSA PkgConfig::SAMPLERATE fmt::fmt Threads::Threads)

# Tests that need no sound server.
add_executable(audio_capture_unit_tests
  ${QUENZAR_CAPTURE_DIR}/tests/output_route_test.cpp
  ${QUENZAR_CAPTURE_DIR}/tests/pulse_connect_test.cpp
  ${QUENZAR_CAPTURE_DIR}/tests/mic_samples_test.cpp
  ${QUENZAR_CAPTURE_DIR}/tests/mic_monitor_test.cpp
  ${QUENZAR_CAPTURE_DIR}/tests/mic_stream_test.cpp
  ${QUENZAR_CAPTURE_DIR}/tests/loopback_test.cpp
  ${QUENZAR_CAPTURE_DIR}/tests/supervision_test.cpp
)
target_link_libraries(audio_capture_unit_tests PRIVATE quenzar_audio_capture GTest::gtest_main)
add_test(NAME audio_capture_unit COMMAND audio_capture_unit_tests)
set_tests_properties(audio_capture_unit PROPERTIES LABELS audio TIMEOUT 60)

# Tests against a private PulseAudio server that the rig starts and stops around them.
add_executable(audio_capture_pulse_tests
  ${QUENZAR_CAPTURE_DIR}/tests/pulse_server_test.cpp
  ${QUENZAR_CAPTURE_DIR}/tests/mic_capture_test.cpp
  ${QUENZAR_CAPTURE_DIR}/tests/loopback_capture_test.cpp
  ${QUENZAR_CAPTURE_DIR}/tests/supervision_pulse_test.cpp
  ${QUENZAR_CAPTURE_DIR}/tests/supervision_capture_test.cpp
  ${QUENZAR_CAPTURE_DIR}/tests/capture_faults_test.cpp
)
target_link_libraries(audio_capture_pulse_tests PRIVATE quenzar_audio_capture quenzar_audio_wiring GTest::gtest_main)
target_compile_definitions(audio_capture_pulse_tests PRIVATE
  QUENZAR_FAKE_RELAY_JS="${QUENZAR_CAPTURE_DIR}/tests/fixtures/fake_relay.js"
  QUENZAR_NODE_MODULES="${CMAKE_SOURCE_DIR}/node_modules")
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
add_executable(audio_capture_bench ${QUENZAR_CAPTURE_DIR}/tests/mic_loopback_bench.cpp)
target_link_libraries(audio_capture_bench PRIVATE quenzar_audio_capture GTest::gtest)

# End-to-end click latency of the microphone lane through a whole capture; run by hand in the rig.
add_executable(audio_capture_latency_bench ${QUENZAR_CAPTURE_DIR}/tests/mic_click_bench.cpp)
target_link_libraries(audio_capture_latency_bench PRIVATE quenzar_audio_wiring GTest::gtest)
target_compile_definitions(audio_capture_latency_bench PRIVATE
  QUENZAR_CLICK_RELAY_JS="${QUENZAR_CAPTURE_DIR}/tests/fixtures/mic_click_relay.js"
  QUENZAR_NODE_MODULES="${CMAKE_SOURCE_DIR}/node_modules")
