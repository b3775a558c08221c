#include "platform/webview/app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The data folder holds the pages' storage and the logs: a new one is private from the start, one
// an earlier version left open to others is narrowed, and a link to a folder of this user's (kept
// on another disk, say) is followed and its target made private. A link to another user's folder,
// to a file or to nothing stops the start before anything is written there.
TEST(AppDataFolder, IsThisUsersAloneOrTheStartStops) {
  char tmpl[] = "/tmp/quenzar-data-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl);
  set_env("XDG_DATA_HOME", (home / "share").string());
  AppSettings settings;
  settings.identifier = "com.quenzar.data-folder-test";
  const std::filesystem::path dir = home / "share" / settings.identifier;
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const bool root = ::geteuid() == 0;
  std::filesystem::create_directories(home / "disk/mine");
  std::filesystem::create_directories(home / "disk/theirs");
  ::chmod((home / "disk/mine").c_str(), 0755);
  ::chmod((home / "disk/theirs").c_str(), 0777);
  if (root) {
    EXPECT_EQ(::chown((home / "disk/theirs").c_str(), 65534, 65534), 0);
  }
  std::ofstream(home / "disk/file") << "x";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::filesystem::path target;  // where the data lands, or must not
    const char* refusal;           // nullptr: the program starts
  } cases[] = {
      {"a new folder", [] {}, dir, nullptr},
      {"a folder left open", [&] { ::chmod(dir.c_str(), 0755); }, dir, nullptr},
      {"a link to a folder of this user's",
       [&] {
         std::filesystem::remove_all(dir);
         std::filesystem::create_directory_symlink(home / "disk/mine", dir);
       },
       home / "disk/mine", nullptr},
      {"a link to another user's folder",
       [&] {
         std::filesystem::remove(dir);
         std::filesystem::create_directory_symlink(home / "disk/theirs", dir);
       },
       home / "disk/theirs", "belongs to another user (uid 65534)"},
      {"a link to a file",
       [&] {
         std::filesystem::remove(dir);
         std::filesystem::create_symlink(home / "disk/file", dir);
       },
       {},
       "is not a directory"},
      {"a link to nothing",
       [&] {
         std::filesystem::remove(dir);
         std::filesystem::create_directory_symlink(home / "disk/gone", dir);
       },
       {},
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    if (!root && c.target == home / "disk/theirs") continue;  // needs a folder of another user
    if (!c.refusal) {
      { App app(settings); }
      EXPECT_EQ(mode_of(c.target), 0700u);
      continue;
    }
    try {
      App app(settings);
      ADD_FAILURE() << "the program started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(dir.string()), std::string::npos) << e.what();
    }
    if (!c.target.empty()) {
      EXPECT_EQ(mode_of(c.target), 0777u) << "another user's folder is left as it was";
      EXPECT_TRUE(std::filesystem::is_empty(c.target)) << "nothing was written there";
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home / "disk/gone")) << "a link to nothing makes nothing";
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quenzar::fw
