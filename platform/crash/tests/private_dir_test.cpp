// Private directories: created owner-only whatever the umask, refused when not our own, narrowed
// when open to others; and where the dump directory goes.
#include "platform/crash/private_dir.hpp"

#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace quenzar::crash;
namespace fs = std::filesystem;

using quenzar::test::TempDir;

namespace {

// The tests run open_private_dir on paths inside a fresh temporary directory, then check either
// the permission bits on disk or the wording of the error; the last one sets environment variables
// and compares the path from crash_dump_dir. A successful open yields a descriptor that the test
// must close. This helper reads the bits with lstat, so a link is never followed, and returns
// 0xffff on failure, a value no mode masked with 0777 can equal.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xffff;
}

}  // namespace

TEST(PrivateDir, CreatesMissingLevelsOwnerOnlyWhateverTheUmask) {
  TempDir t;
  // With a umask of 0 the kernel removes no bits, so a directory requested with wider rights would
  // show them. The old value is restored before the first assertion, which could leave the test
  // early.
  const mode_t old = umask(0);
  auto opened = open_private_dir(t.path / "a" / "b" / "Crashes");
  umask(old);
  ASSERT_TRUE(opened) << opened.error().full();
  close(*opened);
  for (auto p : {t.path / "a", t.path / "a" / "b", t.path / "a" / "b" / "Crashes"}) EXPECT_EQ(mode_of(p), 0700u) << p;
}

TEST(PrivateDir, RefusesWhatIsNotOurOwnDirectory) {
  TempDir t;
  fs::create_directory(t.path / "real");
  fs::create_directory_symlink(t.path / "real", t.path / "link");
  std::ofstream(t.path / "file") << "x";
  fs::create_directory(t.path / "foreign");
  // Giving a directory to another user needs root, so that case runs only then.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((t.path / "foreign").c_str(), 65534, 65534), 0);
  }
  struct Case {
    const char* name;
    fs::path dir;
    const char* reason;
  } cases[] = {
      {"a symbolic link to a directory", t.path / "link", "a link or a file"},
      {"a file", t.path / "file", "a link or a file"},
      {"under a file", t.path / "file" / "sub", "cannot create"},
      {"another user's directory", t.path / "foreign", "belongs to another user"},
  };
  for (const auto& c : cases) {
    if (!root && std::string(c.name) == "another user's directory") {
      continue;  // needs chown
    }
    auto opened = open_private_dir(c.dir);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_NE(opened.error().full().find(c.reason), std::string::npos) << c.name << ": " << opened.error().full();
  }
}

TEST(PrivateDir, NarrowsOurOwnOpenDirectory) {
  TempDir t;
  fs::create_directory(t.path / "open");
  // chmod ignores the umask, so the directory really starts at 0777.
  chmod((t.path / "open").c_str(), 0777);
  auto opened = open_private_dir(t.path / "open");
  ASSERT_TRUE(opened);
  close(*opened);
  EXPECT_EQ(mode_of(t.path / "open"), 0700u);
}

TEST(PrivateDir, DumpDirectoryFollowsTheUsersCacheThenRuntimeDirectory) {
  // An empty or relative cache variable counts as unset, so "relative" with home "/h" gives
  // "/h/.cache/...". The runtime directory is used only when neither of the others serves.
  struct Case {
    const char* cache;
    const char* home;
    const char* runtime;
    const char* expected;  // nullptr: none
  } cases[] = {
      {"/c", "/h", "/r", "/c/quenzar-hud/Crashes"},
      {nullptr, "/h", "/r", "/h/.cache/quenzar-hud/Crashes"},
      {"relative", "/h", "/r", "/h/.cache/quenzar-hud/Crashes"},
      {"", nullptr, "/r", "/r/quenzar-hud/Crashes"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // A null pointer removes the variable while "" sets it to empty, two states the table keeps
    // apart.
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("XDG_CACHE_HOME", c.cache);
    set("HOME", c.home);
    set("XDG_RUNTIME_DIR", c.runtime);
    auto dir = crash_dump_dir();
    if (c.expected) {
      EXPECT_EQ(dir.value_or("<none>"), fs::path(c.expected));
    } else {
      EXPECT_FALSE(dir);
    }
  }
}
