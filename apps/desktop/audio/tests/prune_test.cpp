// Start-up pruning over a fixture directory whose entries carry chosen modification times.
#include "apps/desktop/audio/prune.hpp"
#include "apps/desktop/audio/tests/devices_fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace quenzar::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using quenzar::test::TempDir;
using quenzar::test::write_file;
using testing::LogCapture;

// A day as a fixed 24 hours, so the ages below are plain time differences that no daylight saving
// change can shift.
constexpr auto kDay = hours(24);

// Sets the entry's own modification time (a link's, not its target's).
void set_mtime(const fs::path& p, system_clock::time_point t) {
  // A timespec wants whole seconds plus a remainder below one second, so the count is split:
  // 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time.
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  // Without AT_SYMLINK_NOFOLLOW, ageing a link would change the file it points to. A failed
  // assertion leaves only this helper, and the calling test carries on.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

enum class Kind { File, Dir, LinkToFile, LinkToDir };

TEST(Prune, OldMeetingFilesAndRotatedLogsGoEverythingElseStays) {
  LogCapture log;
  TempDir logs, outside;
  // One clock reading dates the entries and is also handed to the pruner. With a second, later
  // reading, the entry aged exactly seven days would already be over the limit and the boundary
  // case would fail.
  const auto now = system_clock::now();
  const fs::path outside_file = outside.path / "keep.wav", outside_dir = outside.path / "folder";
  write_file(outside_file, "outside");
  write_file(outside_dir / "inner.log", "inner");
  // The target is 30 days old while hud_fresh-link.log is one day old, so judging a link by its
  // target's age would remove that link and fail its case.
  set_mtime(outside_file, now - 30 * kDay);

  struct Case {
    std::string name;
    Kind kind;
    system_clock::duration age;
    bool removed;
  } cases[] = {
      {"meeting-03-14-09-05.wav", Kind::File, 8 * kDay, true},
      {"meeting-03-14-09-06.wav", Kind::File, 6 * kDay, false},
      {"meeting-03-14-09-05.log", Kind::File, 8 * kDay, true},
      {"meeting-.wav", Kind::File, 8 * kDay, true},
      {"hud_2024-05-01.log", Kind::File, 8 * kDay, true},
      {"hud_.log", Kind::File, 8 * kDay, true},
      {"meeting-just-over.log", Kind::File, 7 * kDay + 1s, true},
      {"meeting-exactly-seven-days.log", Kind::File, 7 * kDay, false},
      {"meeting-03-14-09-05.log.bak", Kind::File, 8 * kDay, false},
      {"Meeting-x.log", Kind::File, 8 * kDay, false},
      {"meeting-x.WAV", Kind::File, 8 * kDay, false},
      {"meeting-notes.txt", Kind::File, 8 * kDay, false},
      {"meeting-noext", Kind::File, 8 * kDay, false},
      {"hud.log", Kind::File, 30 * kDay, false},
      {"hud_x.wav", Kind::File, 8 * kDay, false},
      {"notes.log", Kind::File, 8 * kDay, false},
      {"meeting-\xff.wav", Kind::File, 8 * kDay, false},
      // A directory with a candidate's name is never removed, however old (even when empty).
      {"meeting-old.log", Kind::Dir, 8 * kDay, false},
      // Links go by their own age; what they point to always stays.
      {"meeting-link.wav", Kind::LinkToFile, 8 * kDay, true},
      {"hud_fresh-link.log", Kind::LinkToFile, 1 * kDay, false},
      {"meeting-dirlink.log", Kind::LinkToDir, 8 * kDay, true},
  };
  for (const auto& k : cases) {
    const fs::path p = logs.path / k.name;
    switch (k.kind) {
      case Kind::File:
        write_file(p, "x");
        break;
      case Kind::Dir:
        fs::create_directory(p);
        break;
      case Kind::LinkToFile:
        fs::create_symlink(outside_file, p);
        break;
      case Kind::LinkToDir:
        fs::create_symlink(outside_dir, p);
        break;
    }
    // The age is set after the entry exists, because creating or writing it stamps it with the
    // current time.
    set_mtime(p, now - k.age);
  }

  prune_meeting_artifacts(logs.path, now);

  for (const auto& k : cases) {
    // symlink_status looks at the entry itself and does not follow links, so a link counts as gone
    // only when the link was removed, whatever became of its target.
    const bool gone = fs::symlink_status(logs.path / k.name).type() == fs::file_type::not_found;
    EXPECT_EQ(gone, k.removed) << k.name;
  }
  // Removing a link must not reach through it: the file and the folder's contents have to be
  // intact after both old links are gone.
  EXPECT_EQ(quenzar::test::read_file(outside_file), "outside");
  EXPECT_EQ(quenzar::test::read_file(outside_dir / "inner.log"), "inner");

  const auto lines = log.lines();
  // One line for the whole run: the old directory with a matching name is tried and reported,
  // while entries kept for their name or age stay silent. The assertion also guards the access to
  // lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      "[WARN][quenzar_hud_lib::audio::meeting_log] [meeting_log] failed to prune stale debug artifact "
      "meeting-old.log: Is a directory"))
      << lines[0];
}

// Neither a path that does not exist nor one that names a regular file may produce a log line,
// even though the file's own name matches the pattern.
TEST(Prune, AMissingDirectoryIsNoError) {
  LogCapture log;
  TempDir dir;
  write_file(dir.path / "meeting-a-file.log", "x");
  prune_meeting_artifacts(dir.path / "missing");
  prune_meeting_artifacts(dir.path / "meeting-a-file.log");
  EXPECT_TRUE(log.lines().empty());
}

// The module's set-up step prunes the application's log directory, off the main thread.
TEST(Prune, SetupStepPrunesTheLogDirectory) {
  testing::ModuleRig rig;
  const fs::path logs = rig.app->paths().app_log_dir;
  write_file(logs / "meeting-01-01-00-00.wav", "old");
  write_file(logs / "meeting-01-02-00-00.wav", "new");
  // Only the first file is aged; the second keeps the time of its creation and is therefore far
  // below the limit.
  set_mtime(logs / "meeting-01-01-00-00.wav", system_clock::now() - 10 * kDay);
  ASSERT_TRUE(rig.module.setup);
  ASSERT_TRUE(rig.module.setup(*rig.app).ok());
  // Set-up may return before the pruning thread has done its work, so the test polls for up to 5
  // s. The loop also ends on the deadline, which is why the removal is checked again after it.
  const auto deadline = steady_clock::now() + 5s;
  while (fs::exists(logs / "meeting-01-01-00-00.wav") && steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(logs / "meeting-01-01-00-00.wav"));
  EXPECT_TRUE(fs::exists(logs / "meeting-01-02-00-00.wav"));
}

}  // namespace
}  // namespace quenzar::audio
