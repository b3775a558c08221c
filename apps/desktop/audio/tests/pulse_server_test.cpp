// Against the private server of the pulse-session rig: default sink "spk" (null sink, 48 kHz,
// no form factor), fake microphone "fakemic" as the default source.
#include "apps/desktop/audio/output_route.hpp"
#include "platform/pulse/pulse.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quenzar::audio {
namespace {

// Runs pactl through the shell and discards its standard output, while its error text stays
// visible. The assertion needs a void function and, on failure, ends only this helper, not the
// test that called it.
void pactl(const std::string& args) {
  std::string cmd = "pactl " + args + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(PulseServer, AnswersDefaultsAndSinkQueries) {
  auto conn = pulse::pulse_connect();
  ASSERT_TRUE(conn.ok()) << conn.error().full();

  auto sink = pulse::default_sink_name(conn.value());
  ASSERT_TRUE(sink.ok()) << sink.error().full();
  // An absent default turns into an empty string, so it fails the comparison instead of
  // dereferencing an empty optional.
  EXPECT_EQ(sink.value().value_or(""), "spk");

  auto source = pulse::default_source_name(conn.value());
  ASSERT_TRUE(source.ok()) << source.error().full();
  EXPECT_EQ(source.value().value_or(""), "fakemic");

  auto info = pulse::sink_route_info(conn.value(), "spk");
  ASSERT_TRUE(info.ok()) << info.error().full();
  ASSERT_TRUE(info.value().has_value());
  EXPECT_EQ(info.value()->monitor_source_name.value_or(""), "spk.monitor");
  EXPECT_FALSE(info.value()->form_factor);

  // An unknown sink is an answer, not a failure: the call succeeds and the optional inside is
  // empty.
  auto missing = pulse::sink_route_info(conn.value(), "no-such-sink");
  ASSERT_TRUE(missing.ok()) << missing.error().full();
  EXPECT_FALSE(missing.value().has_value());

  pulse::disconnect_pulse(conn.value());
}

TEST(PulseServer, ReadsAndSetsTheSourceMuteFlag) {
  auto conn = pulse::pulse_connect();
  ASSERT_TRUE(conn.ok()) << conn.error().full();
  // The flag is set, read back, then cleared and read again, which shows both directions and
  // leaves the shared microphone unmuted.
  auto set = pulse::set_source_mute(conn.value(), "fakemic", true);
  ASSERT_TRUE(set.ok()) << set.error().full();
  EXPECT_TRUE(set.value());
  auto muted = pulse::source_mute(conn.value(), "fakemic");
  ASSERT_TRUE(muted.ok()) << muted.error().full();
  EXPECT_EQ(muted.value(), std::optional<bool>(true));
  ASSERT_TRUE(pulse::set_source_mute(conn.value(), "fakemic", false).ok());
  EXPECT_EQ(pulse::source_mute(conn.value(), "fakemic").value(), std::optional<bool>(false));
  // For an unknown source the result is nullopt, which stays distinct from false, the reading of a
  // source that is not muted.
  EXPECT_EQ(pulse::source_mute(conn.value(), "no-such-source").value(), std::nullopt);
}

TEST(PulseServer, ProbeFollowsTheDefaultSink) {
  // The two added sinks are both null sinks and differ in their form factor, so that property has
  // to decide the route.
  pactl("load-module module-null-sink sink_name=laptop sink_properties=device.form_factor=speaker");
  pactl("load-module module-null-sink sink_name=hs sink_properties=device.form_factor=headset");

  struct Step {
    const char* sink;
    OutputRoute route;
  };
  // The steps come back to "laptop" at the end, so a probe that remembered an earlier answer would
  // fail. "spk" has no form factor and is expected to count as Isolated.
  for (Step step : {Step{"laptop", OutputRoute::Speakers}, Step{"hs", OutputRoute::Headphones},
                    Step{"spk", OutputRoute::Isolated}, Step{"laptop", OutputRoute::Speakers}}) {
    pactl(std::string("set-default-sink ") + step.sink);
    RouteProbe probe = probe_output_route();
    // Comparing the words makes a failure print readable route names.
    EXPECT_EQ(route_word(probe.route), route_word(step.route)) << step.sink;
    EXPECT_EQ(probe.monitor_source.value_or(""), std::string(step.sink) + ".monitor");
  }
  // The default sink outlives this test in the server, and AnswersDefaultsAndSinkQueries expects
  // "spk".
  pactl("set-default-sink spk");
}

}  // namespace
}  // namespace quenzar::audio
