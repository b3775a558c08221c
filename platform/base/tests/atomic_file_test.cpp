// Files other programs and later runs read are replaced whole, with the folders made private.
#include "platform/base/atomic_file.hpp"

#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <iterator>

using namespace quenzar;
namespace fs = std::filesystem;

namespace {
// Checks replacing writes against a fresh temporary directory per test, from both sides: what a
// success leaves on disk and what a failure must leave alone. The umask, the file-size limit and
// the signal handler belong to the whole process, so a test that changes one restores it before
// its assertions can return early. mode_of uses lstat, so a link would show its own bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
}  // namespace

TEST(AtomicFile, WritesWithItsModeAndPrivateParents) {
  test::TempDir dir;
  // With no umask the bits on disk are exactly those requested, so a parent made with a plain 0777
  // would fail the 0700 checks.
  const mode_t old_umask = ::umask(0);
  auto target = dir.path / "a" / "b" / "state.json";
  auto r = base::write_file_atomically(target, "{}", {.mode = 0600, .create_parents = true});
  ::umask(old_umask);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(test::read_file(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir.path / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path / "a" / "b"), 0700u);
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  test::TempDir dir;
  auto target = dir.path / "state.json";
  ASSERT_TRUE(base::write_file_atomically(target, "old").ok());
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  // The default action of SIGXFSZ ends the process; ignored, the oversized write returns an error
  // instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops, to 4 bytes, since an unprivileged process could not raise a lowered
  // hard limit again.
  struct rlimit tiny = {4, old_limit.rlim_max};
  setrlimit(RLIMIT_FSIZE, &tiny);
  auto failed = base::write_file_atomically(target, "a much longer new content");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 1);
}

TEST(AtomicFile, ALinkedTargetKeepsItsLinkWhenAsked) {
  test::TempDir dir;
  auto real = dir.path / "real.list";
  auto link = dir.path / "link.list";
  test::write_file(real, "old");
  fs::create_symlink(real, link);
  ASSERT_TRUE(base::write_file_atomically(link, "new", {.follow_link = true}).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(real), "new");
}
