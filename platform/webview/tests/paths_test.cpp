#include "platform/webview/app.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace quenzar::fw {
namespace {

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

TEST(ResolvePaths, DataHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg_data_home, home;
    std::string data_dir;
  };
  for (const auto& c : std::vector<Case>{
           {"/xdg/data", "/home/u", "/xdg/data/com.quenzar.desktop"},
           {std::nullopt, "/home/u", "/home/u/.local/share/com.quenzar.desktop"},
           {"", "/home/u", "/home/u/.local/share/com.quenzar.desktop"},
           {"relative/dir", "/home/u", "/home/u/.local/share/com.quenzar.desktop"},
       }) {
    set_env("XDG_DATA_HOME", c.xdg_data_home);
    set_env("HOME", c.home);
    const Paths p = resolve_paths("com.quenzar.desktop");
    EXPECT_EQ(p.app_data_dir, c.data_dir) << c.xdg_data_home.value_or("(unset)");
    EXPECT_EQ(p.app_log_dir, c.data_dir + "/logs");
    EXPECT_FALSE(p.resource_dir.empty());
  }
}

}  // namespace
}  // namespace quenzar::fw
