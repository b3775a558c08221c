// The device and mute commands against the pulse-session rig: a private PulseAudio server whose
// default source is the fake microphone "fakemic", reached by ALSA's "default" and "pulse" devices.
#include "apps/desktop/audio/alsa_devices.hpp"
#include "apps/desktop/audio/mic.hpp"
#include "apps/desktop/audio/mic_alsa.hpp"
#include "apps/desktop/audio/tests/devices_fixtures.hpp"
#include "apps/desktop/audio/tests/pulse_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quenzar::audio {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::ModuleRig;
using testing::pactl;
using testing::value_of;

TEST(DevicesPulse, MuteReadAndUnmuteTheDefaultInput) {
  ModuleRig rig;
  rig.call("audio_default_input_muted");  // libpulse's own one-time set-up
  const std::size_t fds = quenzar::test::open_fds();
  pactl("set-source-mute fakemic 1");
  EXPECT_EQ(value_of(rig.call("audio_default_input_muted")), true);
  EXPECT_EQ(value_of(rig.call("audio_unmute_default_input")), nullptr);
  EXPECT_EQ(quenzar::test::command_output("pactl get-source-mute fakemic"), "Mute: no\n");
  EXPECT_EQ(value_of(rig.call("audio_default_input_muted")), false);
  // Unmuting an input that is not muted is no error.
  EXPECT_EQ(value_of(rig.call("audio_unmute_default_input")), nullptr);
  EXPECT_EQ(quenzar::test::open_fds(), fds);  // every exchange closed its connection
}

TEST(DevicesPulse, SystemAudioPermissionFollowsTheServer) {
  LogCapture log;
  ModuleRig rig;
  EXPECT_EQ(value_of(rig.call("audio_check_system_audio_permission")), 1);
  EXPECT_TRUE(log.wait_for_line_ending(
      "[INFO][quenzar_hud_lib::audio] [audio_permission] TCC preflight \u2192 Authorized", 0ms));
  EXPECT_EQ(value_of(rig.call("audio_request_microphone_permission")), true);
}

std::vector<std::string> names_of(const json& answer) {
  EXPECT_TRUE(answer.is_array()) << answer;
  return answer.is_array() ? answer.get<std::vector<std::string>>() : std::vector<std::string>{};
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The input list is exactly the set of names the microphone capture accepts: every name ALSA
// hints at is listed if and only if the microphone finds it.
TEST(DevicesPulse, InputListMatchesWhatTheMicrophoneAccepts) {
  ModuleRig rig;
  const auto inputs = names_of(value_of(rig.call("audio_list_devices")));
  EXPECT_TRUE(contains(inputs, "default"));
  EXPECT_TRUE(contains(inputs, "pulse"));
  auto hints = alsa_hint_names(DeviceDirection::Input);
  ASSERT_TRUE(hints.ok()) << hints.error().full();
  for (const auto& name : hints.value()) {
    auto found = find_alsa_input(name);
    ASSERT_TRUE(found.ok()) << found.error().full();
    EXPECT_EQ(found.value().has_value(), contains(inputs, name)) << name;
  }
  // And the capture itself opens a listed device that is not the default.
  auto [frames_tx, frames_rx] = make_bounded<CapturedFrame>(64);
  auto [events_tx, events_rx] = make_unbounded<MicEvent>();
  auto thread = spawn_mic_capture("devices-1", frames_tx, events_tx, std::string("pulse"), MicPath::Alsa);
  ASSERT_TRUE(thread.ok()) << thread.error().full();
  auto first = events_rx.recv_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(first.status, RecvStatus::Value);
  EXPECT_TRUE(std::holds_alternative<MicOpened>(*first.value));
  frames_rx.close();
  stop_and_join(thread.value());
}

TEST(DevicesPulse, OutputListHoldsThePlaybackDevices) {
  ModuleRig rig;
  const auto outputs = names_of(value_of(rig.call("audio_list_output_devices")));
  EXPECT_TRUE(contains(outputs, "default"));
  EXPECT_TRUE(contains(outputs, "pulse"));
  auto hints = alsa_hint_names(DeviceDirection::Output);
  ASSERT_TRUE(hints.ok());
  for (const auto& name : hints.value())
    EXPECT_EQ(alsa_offers_configuration(name, DeviceDirection::Output), contains(outputs, name)) << name;
}

}  // namespace
}  // namespace quenzar::audio
