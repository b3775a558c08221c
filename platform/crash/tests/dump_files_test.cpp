// Dump files left for a later start: which are sent and which go, and the lock that keeps two
// senders from sending one dump.
#include "platform/crash/dump_files.hpp"

#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace quenzar::crash;
using quenzar::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Checks the choice among leftover dumps with plain values, and the listing and claiming of them
// with real files in a temporary directory. The choice takes its time as an argument, so the fixed
// kNow makes ages exact to the millisecond: one day is 24 * 60 * 60 * 1000 = 86,400,000. Listing
// and claiming work through an open directory descriptor, which must stay open until the last call
// that uses it.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'700'000'000'000;

// Keeps the order, so comparing the names also checks that the newest come first.
std::vector<std::string> names(const std::vector<DumpFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

}  // namespace

TEST(LeftDumps, TheNewestWithinTheBoundsAreSentTheRestGo) {
  using Files = std::vector<DumpFile>;
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    Files files;
    Names send;
    Names drop;
    const char* first_reason;
  } cases[] = {
      {"newest first", {{"a.dmp", 1, kNow - 3 * kDay}, {"b.dmp", 1, kNow - kDay}}, {"b.dmp", "a.dmp"}, {}, ""},
      {"too many: the oldest go",
       {{"a.dmp", 1, kNow - 1}, {"b.dmp", 1, kNow - 2}, {"c.dmp", 1, kNow - 3}, {"d.dmp", 1, kNow - 4}},
       {"a.dmp", "b.dmp", "c.dmp"},
       {"d.dmp"},
       "more than 3 were waiting"},
      {"an age of exactly the bound is kept, a millisecond more is not",
       {{"edge.dmp", 1, kNow - 14 * kDay}, {"past.dmp", 1, kNow - 14 * kDay - 1}},
       {"edge.dmp"},
       {"past.dmp"},
       "older than 14 days"},
      {"old ones take no place among those sent",
       {{"old.dmp", 1, kNow - 40 * kDay}, {"a.dmp", 1, kNow - 1}, {"b.dmp", 1, kNow - 2}, {"c.dmp", 1, kNow - 3}},
       {"a.dmp", "b.dmp", "c.dmp"},
       {"old.dmp"},
       "older than 14 days"},
      {"an unfinished one goes however new",
       {{"x.dmp.partial", 1, kNow, true}},
       {},
       {"x.dmp.partial"},
       "its writing never finished"},
      {"a time in the future counts as new", {{"f.dmp", 1, kNow + kDay}}, {"f.dmp"}, {}, ""},
  };
  for (const auto& c : cases) {
    // At most 3 files and 14 days, which is 1,209,600,000 ms. "edge.dmp" is exactly that old and
    // stays; "past.dmp" is one millisecond older and goes.
    const DumpPlan plan = plan_left_dumps(c.files, kNow, 3, std::chrono::hours(24 * 14));
    EXPECT_EQ(names(plan.send), c.send) << c.name;
    Names dropped;
    for (const auto& d : plan.drop) dropped.push_back(d.file.name);
    EXPECT_EQ(dropped, c.drop) << c.name;
    // Only the first dropped file's reason is compared; an empty string stands for nothing
    // dropped.
    EXPECT_EQ(plan.drop.empty() ? "" : plan.drop[0].reason, c.first_reason) << c.name;
  }
}

TEST(LeftDumps, OnlyDumpFilesAreListed) {
  TempDir dir;
  std::ofstream(dir.path / "a.dmp") << "abc";
  std::ofstream(dir.path / "b.dmp.partial") << "ab";
  std::ofstream(dir.path / "notes.txt") << "x";
  std::ofstream(dir.path / "c.dmp.tmp") << "x";
  // This directory and the link below have names ending in .dmp, so the name alone cannot decide
  // what is listed.
  fs::create_directory(dir.path / "d.dmp");
  fs::create_symlink(dir.path / "a.dmp", dir.path / "e.dmp");
  const int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto files = list_dump_files(fd);
  close(fd);
  // Sorted here so that the check does not rest on the order in which the directory is read.
  std::sort(files.begin(), files.end(), [](const DumpFile& a, const DumpFile& b) { return a.name < b.name; });
  ASSERT_EQ(names(files), (std::vector<std::string>{"a.dmp", "b.dmp.partial"}));
  EXPECT_EQ(files[0].bytes, 3u);
  EXPECT_FALSE(files[0].partial);
  EXPECT_TRUE(files[1].partial);
}

TEST(LeftDumps, OneSenderAtATimeAndNoneAfterItWasSent) {
  TempDir dir;
  std::ofstream(dir.path / "a.dmp") << "MDMP";
  fs::create_symlink(dir.path / "a.dmp", dir.path / "link.dmp");
  const int dir_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  {
    auto first = claim_dump(dir_fd, "a.dmp");
    // Two levels: the result says whether the attempt worked, and the value inside is empty when
    // there is nothing to claim. A busy or vanished dump is thus not an error.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(*(*first)->read(4), "MDMP");
    EXPECT_FALSE((*first)->read(3));  // larger than allowed

    auto second = claim_dump(dir_fd, "a.dmp");  // held by the first: being sent
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    // Removed while the claim is still held, so no other sender can take the file between its
    // sending and its removal.
    ASSERT_TRUE((*first)->remove());
  }                                          // the lock goes with the claim
  auto after = claim_dump(dir_fd, "a.dmp");  // sent and gone
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);

  EXPECT_FALSE(claim_dump(dir_fd, "link.dmp"));  // never through a link
  close(dir_fd);
}
