// The application's folders from the environment, and the data folder's start check: ours alone,
// and no way to it that another user could change.
#include "platform/webview/app.hpp"

#include "platform/base/unique_fd.hpp"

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

// Whoever may write to a folder on the way to the data folder could move it aside after any check
// and put one of their own in its place: a way through another user's folder, or through one that
// every user (or another group) may write to without the sticky bit, stops the start, with or
// without a link on the way, and nothing is made there. Root's folders, this user's, and shared
// ones with the sticky bit (/tmp) are fine. The folder that passed is the one used from then on:
// moved aside after the start, it is still the one the program holds.
TEST(AppDataFolder, NoOtherUserCanChangeTheWayToIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs folders of another user";
  char tmpl[] = "/tmp/quenzar-way-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl);
  namespace fs = std::filesystem;
  AppSettings settings;
  settings.identifier = "com.quenzar.way-test";
  const auto folder = [&](const fs::path& p, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  folder(home / "theirs", 0777, 65534, 65534);
  folder(home / "theirs/qdata", 0700);
  folder(home / "open", 0777);
  folder(home / "open/qdata", 0700);
  folder(home / "sticky", 01777);
  folder(home / "sticky/qdata", 0700);
  folder(home / "group", 0775, 0, 65534);
  folder(home / "group/qdata", 0700);
  folder(home / "mine/qdata", 0700);
  folder(home / "share", 0755);
  folder(home / "open-share", 0777);
  struct Case {
    const char* name;
    fs::path data_home;  // XDG_DATA_HOME
    std::optional<fs::path> link_to;
    const char* through;  // the folder the refusal names; nullptr: the program starts
    const char* why;
    fs::path untouched;  // nothing is made here
  } cases[] = {
      {"a link into another user's folder", home / "share", home / "theirs/qdata", "theirs",
       "belongs to another user (uid 65534)", home / "theirs/qdata"},
      {"a link into a folder every user may write to", home / "share", home / "open/qdata", "open",
       "every user may write to (mode 0777, no sticky bit)", home / "open/qdata"},
      {"a link into a folder another group may write to", home / "share", home / "group/qdata", "group",
       "group 65534 may write to (mode 0775, no sticky bit)", home / "group/qdata"},
      {"a data home in another user's folder", home / "theirs/share", std::nullopt, "theirs",
       "belongs to another user (uid 65534)", home / "theirs/share"},
      {"a link kept in a folder every user may write to", home / "open-share", home / "mine/qdata", "open-share",
       "every user may write to", home / "mine/qdata"},
      {"a link into a shared folder with the sticky bit", home / "share", home / "sticky/qdata", nullptr, "", {}},
      {"a link into a folder of this user's", home / "share", home / "mine/qdata", nullptr, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("XDG_DATA_HOME", c.data_home.c_str(), 1);
    const fs::path dir = c.data_home / settings.identifier;
    std::error_code ec;
    fs::remove(dir, ec);
    if (c.link_to) fs::create_directory_symlink(*c.link_to, dir);
    if (!c.through) {
      EXPECT_NO_THROW({ App app(settings); });
      continue;
    }
    try {
      App app(settings);
      ADD_FAILURE() << "the program started";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("the data folder cannot be used: the way to " + dir.string()), std::string::npos) << what;
      EXPECT_NE(what.find("passes through " + (home / c.through).string() + ", which " + c.why), std::string::npos)
          << what;
    }
    EXPECT_TRUE(!fs::exists(c.untouched) || fs::is_empty(c.untouched)) << "something was made in " << c.untouched;
  }

  // Started, the program keeps the folder it checked, wherever it is moved.
  setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
  const fs::path dir = home / "share" / settings.identifier;
  fs::remove(dir);
  App app(settings);
  struct stat held {
  }, moved{};
  fs::rename(dir, home / "share/moved");
  fs::create_directory(dir);
  ASSERT_NE(app.data_folder(), nullptr);
  ASSERT_EQ(::fstat(app.data_folder()->fd, &held), 0);
  ASSERT_EQ(::stat((home / "share/moved").c_str(), &moved), 0);
  EXPECT_EQ(held.st_ino, moved.st_ino);
  fs::remove_all(home);
}

}  // namespace
}  // namespace quenzar::fw
