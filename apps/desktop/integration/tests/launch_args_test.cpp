// A second launch's arguments as a table: a shortcut flag wins, else the first link is passed on.
#include "apps/desktop/integration/launch_args.hpp"

#include <gtest/gtest.h>

using namespace quenzar::integration;

TEST(SecondLaunch, ShortcutWinsElseBringForwardWithFirstLink) {
  const std::string prog = "/usr/bin/quenzar-hud";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> shortcut;  // set: a shortcut event and nothing else
    std::optional<std::string> link;
  } cases[] = {
      {{prog, "--global-shortcut=record"}, "record", std::nullopt},
      {{prog, "--global-shortcut=note"}, "note", std::nullopt},
      {{prog, "--global-shortcut=mute"}, std::nullopt, std::nullopt},
      {{prog, "--global-shortcut="}, std::nullopt, std::nullopt},
      {{prog, "--global-shortcut=note2"}, std::nullopt, std::nullopt},
      {{prog, "--global-shortcut=mute", "--global-shortcut=note"}, "note", std::nullopt},
      {{prog, "quenzar://auth/callback?code=a%20b&state=1"},
       std::nullopt,
       "quenzar://auth/callback?code=a%20b&state=1"},
      {{prog, "quenzar://first", "quenzar://second"}, std::nullopt, "quenzar://first"},
      {{prog, "quenzar://"}, std::nullopt, "quenzar://"},
      {{prog, "Quenzar://x", "https://quenzar/x"}, std::nullopt, std::nullopt},
      {{prog, "quenzar://x", "--global-shortcut=record"}, "record", std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    auto got = read_second_launch(k.args);
    std::string where = ::testing::PrintToString(k.args);
    if (k.shortcut) {
      // Checked with ASSERT because std::get on the other alternative would throw; a failed row
      // therefore ends the test and the rows after it do not run.
      ASSERT_TRUE(std::holds_alternative<ShortcutActivation>(got)) << where;
      EXPECT_EQ(std::get<ShortcutActivation>(got).id, *k.shortcut) << where;
    } else {
      ASSERT_TRUE(std::holds_alternative<BringForward>(got)) << where;
      EXPECT_EQ(std::get<BringForward>(got).deep_link, k.link) << where;
    }
  }
}
