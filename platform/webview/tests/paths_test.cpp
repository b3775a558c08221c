#include "platform/webview/app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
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

// The data folder holds the pages' storage and the logs: a new one is private from the start, and
// one an earlier version left open to others is narrowed.
TEST(AppDataFolder, IsPrivateWhetherNewOrLeftOpen) {
  char tmpl[] = "/tmp/quenzar-data-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl);
  set_env("XDG_DATA_HOME", (home / "share").string());
  AppSettings settings;
  settings.identifier = "com.quenzar.data-folder-test";
  const std::filesystem::path dir = home / "share" / settings.identifier;
  auto mode_of = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(dir.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  { App app(settings); }
  EXPECT_EQ(mode_of(), 0700u) << "a new folder";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  { App app(settings); }
  EXPECT_EQ(mode_of(), 0700u) << "a folder left open";
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quenzar::fw
