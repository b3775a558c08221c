// The pieces of the AppImage-run check: lines of the mount table as the kernel writes them, and
// which files count as a type-2 AppImage. The whole check runs at its callers (a real FUSE mount).
#include "platform/process/appimage.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace quenzar::process;
using quenzar::test::TempDir;
namespace fs = std::filesystem;

namespace {

TEST(Mountinfo, LinesGiveDevicePlaceTypeAndSourceWithEscapesUndone) {
  const std::string text =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      // optional fields, a blank and a backslash in the place, a blank in the type and the source
      "67 47 0:41 / /tmp/My\\040Apps/.mount_Q\\134x rw,nosuid master:3 shared:7 - fuse.Other\\040App.AppImage "
      "Other\\040App.AppImage ro,user_id=1000\n"
      "\n"
      "68 47 0:42 / /no/separator rw shared:8 fuse src rw\n"  // no "-": not an entry
      "69 47 zero:1 / /bad/device rw - tmpfs tmpfs rw\n"
      "70 47 0:43 / /short rw -\n"
      "71 47 0:44 / /tmp/a\\04 rw - tmpfs x\\9y rw";  // no final line feed; escapes cut short or not octal
  const auto entries = parse_mountinfo(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].major, 259u);
  EXPECT_EQ(entries[0].minor, 2u);
  EXPECT_EQ(entries[0].mount_point, "/");
  EXPECT_EQ(entries[0].fs_type, "ext4");
  EXPECT_EQ(entries[0].source, "/dev/vda1");
  EXPECT_EQ(entries[1].minor, 41u);
  EXPECT_EQ(entries[1].mount_point, "/tmp/My Apps/.mount_Q\\x");
  EXPECT_EQ(entries[1].fs_type, "fuse.Other App.AppImage");
  EXPECT_EQ(entries[1].source, "Other App.AppImage");
  EXPECT_EQ(entries[2].mount_point, "/tmp/a\\04");
  EXPECT_EQ(entries[2].source, "x\\9y");
}

TEST(Type2AppImage, OnlyARegularElfFileWithTheMagicAtOffsetEight) {
  TempDir tmp;
  const auto file = [&](const char* name, const std::string& bytes) {
    const fs::path p = tmp.path / name;
    quenzar::test::write_file(p, bytes);
    return p;
  };
  const std::string elf(
      "\x7f"
      "ELF\x02\x01\x01\x00",
      8);
  const fs::path image = file("Quenzar.AppImage", elf + "AI\x02" + std::string(100, 'x'));
  fs::create_symlink(image, tmp.path / "link.AppImage");
  ::mkfifo((tmp.path / "fifo.AppImage").c_str(), 0600);
  fs::create_directory(tmp.path / "folder.AppImage");
  struct Case {
    const char* name;
    fs::path path;
    bool appimage;
  };
  const Case cases[] = {
      {"a type-2 AppImage", image, true},
      {"a link to one", tmp.path / "link.AppImage", true},
      {"a 32-bit, big-endian one",
       file("b.AppImage", std::string("\x7f"
                                      "ELF\x01\x02\x01\x00",
                                      8) +
                              "AI\x02"),
       true},
      {"a type-1 AppImage", file("t1.AppImage", elf + "AI\x01" + std::string(100, 'x')), false},
      {"an ELF program", file("program", elf + std::string(100, '\0')), false},
      {"a shell script", file("script.AppImage", "#!/bin/sh\necho AI\n"), false},
      {"cut short before the magic", file("short.AppImage", elf + "AI"), false},
      {"empty", file("empty.AppImage", ""), false},
      {"the magic without ELF",
       file("noelf.AppImage", std::string("\x7f"
                                          "ELG\x02\x01\x01\x00",
                                          8) +
                                  "AI\x02"),
       false},
      {"a FIFO", tmp.path / "fifo.AppImage", false},
      {"a folder", tmp.path / "folder.AppImage", false},
      {"nothing there", tmp.path / "gone.AppImage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_type2_appimage(c.path), c.appimage) << c.name;
}

}  // namespace
