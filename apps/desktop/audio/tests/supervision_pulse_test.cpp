// Supervision against the rig's server: the real probe and the real system-audio thread follow
// the default sink as it moves between a loudspeaker sink and a headset sink.
#include "apps/desktop/audio/audio_wiring.hpp"
#include "apps/desktop/audio/loopback/linux.hpp"
#include "apps/desktop/audio/output_route.hpp"
#include "apps/desktop/audio/supervision.hpp"
#include "apps/desktop/audio/tests/audio_fixtures.hpp"
#include "apps/desktop/audio/tests/pulse_fixtures.hpp"

#include <gtest/gtest.h>

namespace quenzar::audio {
namespace {

using namespace std::chrono_literals;

// The lane carries the tone played into `sink` within a few seconds.
bool lane_hears(Receiver<CapturedFrame>& rx, const std::string& sink) {
  testing::TonePlayer tone(sink, 440.0, 0.5f, 48000, 10.0);
  const auto end = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < end) {
    auto r = rx.recv_until(end);
    if (r.status != RecvStatus::Value) return false;
    if (testing::rms(r.value->samples) > 0.2) return true;
  }
  return false;
}

TEST(SupervisionPulse, SystemAudioAndEchoCancellationFollowTheDefaultSink) {
  testing::pactl("load-module module-null-sink sink_name=laptop sink_properties=device.form_factor=speaker");
  testing::pactl("load-module module-null-sink sink_name=hs sink_properties=device.form_factor=headset");
  testing::pactl("set-default-sink laptop");

  std::vector<AudioEvent> events;
  auto services =
      program_audio_services([&](const AudioEvent& e) { events.push_back(e); },
                             [] { return std::optional<std::string>(); }, false, testing::blocking_executor());
  LaneEnv env = lane_env(*services);

  PipelineState s;
  auto processor = create_audio_processor(true);
  ASSERT_TRUE(processor.ok());
  s.processing.processor = std::move(processor.value());
  s.lanes.mic.mode = MicMode::Live;  // the microphone is not part of this test

  // Capture start, as the pipeline sets it up.
  RouteProbe start = probe_output_route();
  ASSERT_EQ(start.route, OutputRoute::Speakers);
  ASSERT_EQ(start.monitor_source, "laptop.monitor");
  s.processing.aec_on = true;
  s.processing.echo_meter_route = start.route;
  auto [tx, rx] = make_bounded<CapturedFrame>(64);
  s.lanes.loopback.session_id = "sess";
  s.lanes.loopback.sender = tx.downgrade();
  s.lanes.loopback.source = start.monitor_source;
  auto thread = spawn_loopback("sess", std::move(tx), start.monitor_source);
  ASSERT_TRUE(thread.ok());
  s.lanes.loopback.thread.emplace(std::move(thread.value()));
  s.lanes.loopback_rx.emplace(std::move(rx));

  struct Step {
    const char* sink;
    std::vector<bool> route_events;  // is_speakers of each output_route event
    bool aec;
  };
  for (const Step& step :
       {Step{"hs", {false}, false}, Step{"spk", {}, false}, Step{"hs", {}, false}, Step{"laptop", {true}, true}}) {
    events.clear();
    testing::pactl(std::string("set-default-sink ") + step.sink);
    // As the pipeline's route timer does, with the probe it asks of the services.
    on_route_probe(s, env, services->probe_route());
    std::vector<bool> route_events;
    for (const auto& e : events)
      if (auto* r = std::get_if<ev::OutputRoute>(&e)) route_events.push_back(r->is_speakers);
    EXPECT_EQ(route_events, step.route_events) << step.sink;
    EXPECT_EQ(s.processing.aec_on, step.aec) << step.sink;
    EXPECT_EQ(s.processing.processor.aec_on, step.aec) << step.sink;
    EXPECT_EQ(s.lanes.loopback.source, std::string(step.sink) + ".monitor");
    ASSERT_TRUE(s.lanes.loopback_rx.has_value());
    EXPECT_TRUE(lane_hears(*s.lanes.loopback_rx, step.sink)) << step.sink;
  }
  s.lanes.loopback_rx->close();
  stop_and_join(*s.lanes.loopback.thread);
}

}  // namespace
}  // namespace quenzar::audio
