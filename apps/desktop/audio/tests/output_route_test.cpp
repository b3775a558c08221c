// Tests of judging the output route from the default sink's port and form factor.
#include "apps/desktop/audio/output_route.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quenzar::audio {
namespace {

// Checks decide_output_route against a table: each RouteCase row is turned into a SinkRouteInfo,
// and the route decided for it is compared with the expected one by its word. The rows set the
// sources of evidence against each other, so they fix the order of precedence as well as the
// single answers. A last test pins the words themselves, on which the table's comparison rests.
struct RouteCase {
  const char* what;
  // Rows without a known port type use 0, which leaves the decision to the port name and then the
  // form factor.
  std::uint32_t port_type;
  std::optional<std::string> port_name;
  std::optional<std::string> form_factor;
  OutputRoute expected;
};

class RouteDecision : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteDecision, FollowsPortTypeThenPortNameThenFormFactor) {
  const RouteCase& c = GetParam();
  // The port name comes before the port type here, the reverse of their order in RouteCase.
  pulse::SinkRouteInfo sink{"sink.monitor", c.port_name, c.port_type, c.form_factor};
  // Comparing words makes a failure readable, and `what` tells which row it was.
  EXPECT_EQ(route_word(decide_output_route(sink)), route_word(c.expected)) << c.what;
}

// Type 10 does not settle the route: with the name "speaker-hdmi" it gives Speakers, with
// "hdmi-output-0" Isolated. Port names match on a part and in either case ("Bluez-HEADSET-out"),
// while a form factor must match exactly, so "Headset" falls through to Isolated. Isolated is the
// answer when nothing matches.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteDecision,
    ::testing::Values(
        RouteCase{"speaker port beats a headset form factor", 2, "analog-output", "headset", OutputRoute::Speakers},
        RouteCase{"headphones port", 3, "analog-output-lineout", std::nullopt, OutputRoute::Headphones},
        RouteCase{"headset port", 6, std::nullopt, "speaker", OutputRoute::Headphones},
        RouteCase{"handset port", 7, std::nullopt, std::nullopt, OutputRoute::Headphones},
        RouteCase{"earpiece port", 8, std::nullopt, std::nullopt, OutputRoute::Headphones},
        RouteCase{"hands-free port", 17, std::nullopt, std::nullopt, OutputRoute::Headphones},
        RouteCase{"hdmi port without words or form factor", 10, "hdmi-output-0", std::nullopt, OutputRoute::Isolated},
        RouteCase{"unknown type, name with capital Speaker", 0, "analog-output-Speaker", std::nullopt,
                  OutputRoute::Speakers},
        RouteCase{"unknown type, name with headphone", 0, "analog-output-headphones", "speaker",
                  OutputRoute::Headphones},
        RouteCase{"unknown type, name with HEADSET", 0, "Bluez-HEADSET-out", std::nullopt, OutputRoute::Headphones},
        RouteCase{"hdmi type but a speaker name", 10, "speaker-hdmi", std::nullopt, OutputRoute::Speakers},
        RouteCase{"no port, form factor hands-free", 0, std::nullopt, "hands-free", OutputRoute::Headphones},
        RouteCase{"no port, form factor headphone", 0, std::nullopt, "headphone", OutputRoute::Headphones},
        RouteCase{"no port, form factor handset", 0, std::nullopt, "handset", OutputRoute::Headphones},
        RouteCase{"no port, form factor speaker", 0, std::nullopt, "speaker", OutputRoute::Speakers},
        RouteCase{"no port, form factor internal", 0, std::nullopt, "internal", OutputRoute::Isolated},
        RouteCase{"form factor is compared exactly", 0, std::nullopt, "Headset", OutputRoute::Isolated},
        RouteCase{"nothing known", 0, std::nullopt, std::nullopt, OutputRoute::Isolated}));

// The three words must stay distinct, or the table above could take one route for another.
TEST(RouteWord, NamesEveryRoute) {
  EXPECT_EQ(route_word(OutputRoute::Speakers), "speakers");
  EXPECT_EQ(route_word(OutputRoute::Headphones), "headphones");
  EXPECT_EQ(route_word(OutputRoute::Isolated), "isolated");
}

}  // namespace
}  // namespace quenzar::audio
