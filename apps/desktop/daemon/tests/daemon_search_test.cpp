// Where the daemon and its files are looked for, over small trees in a temporary folder: the
// order of the candidates, the refusal of what another user could have planted, release builds
// that keep to the installation, and the development candidates.
#include "apps/desktop/daemon/daemon_search.hpp"
#include "apps/desktop/daemon/listener_owner.hpp"
#include "apps/desktop/daemon/trusted_path.hpp"

#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace quenzar::daemon {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Outcome = PathCheck::Outcome;

// Must differ from the uid the tests run as, or the planted entries would look like our own.
// Handing a file to it needs the right to change owners, which an ordinary user lacks.
constexpr uid_t kOtherUser = 65534;

// A tree under a temporary folder; paths are relative to its root.
struct Tree {
  // Declared before root, because members are initialised in declaration order and root copies its
  // path from here.
  TempDir dir;
  fs::path root = dir.path;
  fs::path at(const fs::path& rel) const { return root / rel; }
  // The mode is set by a separate chmod, so the umask cannot weaken a case that needs 0666 or
  // 0777.
  fs::path file(const fs::path& rel, mode_t mode = 0644) const {
    test::write_file(at(rel), "x");
    chmod(at(rel).c_str(), mode);
    return at(rel);
  }
  // Only the mode bits make it executable. The content is still "x", which is enough because these
  // tests look files up and do not start them.
  fs::path exe(const fs::path& rel) const { return file(rel, 0755); }
  // The mode goes to the last folder of the path; parents created on the way keep what the umask
  // gives them. On a folder that already exists only the mode changes, which is how a case opens
  // up a folder after filling it.
  fs::path folder(const fs::path& rel, mode_t mode = 0755) const {
    fs::create_directories(at(rel));
    chmod(at(rel).c_str(), mode);
    return at(rel);
  }
  // lchown changes a link itself and not what it points to, and -1 keeps the group. A failed
  // ASSERT here leaves only this helper: the test is marked failed but its caller carries on.
  void owner(const fs::path& rel, uid_t uid) const { ASSERT_EQ(lchown(at(rel).c_str(), uid, -1), 0); }
  // The target is stored as written, so a relative one is resolved from the link's own folder and
  // need not exist yet. The loop case relies on that: a/x points to y before a/y is made.
  void link(const fs::path& rel, const fs::path& target) const {
    fs::create_directories(at(rel).parent_path());
    fs::create_symlink(target, at(rel));
  }
};

// The cases check every step of the way as well as the final entry. With a at 0777, a/b/f is
// refused although b and f are closed, since anyone could swap b for another folder. The sticky
// bit lifts that for entries we own, because others cannot rename or delete them there. For a
// link, both the place it sits in and the place it leads to count.
TEST(TrustedPath, RefusesWhatAnotherUserCouldHavePlanted) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> build;
    fs::path candidate;
    Outcome want;
  };
  // The comma operator runs the build steps from left to right, so files exist before their folder
  // is opened or their owner is changed.
  const Case cases[] = {
      {"a closed chain", [](Tree& t) { t.file("a/b/f"); }, "a/b/f", Outcome::Trusted},
      {"missing", [](Tree& t) { t.folder("a"); }, "a/f", Outcome::Missing},
      {"a file in place of a folder", [](Tree& t) { t.file("a"); }, "a/f", Outcome::Missing},
      {"a folder open to everyone", [](Tree& t) { t.file("a/b/f"), t.folder("a", 0777); }, "a/b/f", Outcome::Refused},
      {"a folder open to its group", [](Tree& t) { t.file("a/f"), t.folder("a", 0775); }, "a/f", Outcome::Refused},
      {"a sticky open folder holding our file", [](Tree& t) { t.file("tmp/f"), t.folder("tmp", 01777); }, "tmp/f",
       Outcome::Trusted},
      {"a sticky open folder holding another user's file",
       [](Tree& t) { t.file("tmp/f"), t.folder("tmp", 01777), t.owner("tmp/f", kOtherUser); }, "tmp/f",
       Outcome::Refused},
      {"a sticky open folder holding another user's folder",
       [](Tree& t) { t.file("tmp/dist/f"), t.folder("tmp", 01777), t.owner("tmp/dist", kOtherUser); }, "tmp/dist/f",
       Outcome::Refused},
      {"a file another user owns", [](Tree& t) { t.file("a/f"), t.owner("a/f", kOtherUser); }, "a/f", Outcome::Refused},
      {"a file anyone may rewrite", [](Tree& t) { t.file("a/f", 0666); }, "a/f", Outcome::Refused},
      {"a folder anyone may add to, as the final entry", [](Tree& t) { t.folder("a/dist", 0777); }, "a/dist",
       Outcome::Refused},
      {"a link to a trusted file", [](Tree& t) { t.file("real/f"), t.link("a/f", t.at("real/f")); }, "a/f",
       Outcome::Trusted},
      {"a relative link with ..", [](Tree& t) { t.file("real/f"), t.link("a/b/f", "../../real/f"); }, "a/b/f",
       Outcome::Trusted},
      {"a link into an open folder",
       [](Tree& t) { t.file("open/f"), t.folder("open", 0777), t.link("a/f", t.at("open/f")); }, "a/f",
       Outcome::Refused},
      {"a link sitting in an open folder",
       [](Tree& t) { t.file("real/f"), t.folder("open", 0777), t.link("open/f", t.at("real/f")); }, "open/f",
       Outcome::Refused},
      {"a link another user owns in a sticky folder",
       [](Tree& t) {
         // The owner change hits the link alone. real/f stays ours in a closed folder, so the
         // refusal can come only from who owns the link.
         t.file("real/f"), t.folder("tmp", 01777), t.link("tmp/f", t.at("real/f")), t.owner("tmp/f", kOtherUser);
       },
       "tmp/f", Outcome::Refused},
      {"a loop of links", [](Tree& t) { t.link("a/x", "y"), t.link("a/y", "x"); }, "a/x", Outcome::Missing},
      {".. after a link leaves from where the link points",
       [](Tree& t) { t.file("deep/one/f"), t.link("a/l", t.at("deep/one/two")), t.folder("deep/one/two"); }, "a/l/../f",
       Outcome::Trusted},
  };
  for (const auto& c : cases) {
    Tree t;
    c.build(t);
    // The candidate is passed without tidying its "..". For a/l/../f, the link leads to
    // deep/one/two, ".." to deep/one, and f is there; shortening the text first would give a/f,
    // which does not exist.
    auto r = check_trusted_path(t.at(c.candidate));
    EXPECT_EQ(r.outcome, c.want) << c.name << ": " << r.reason;
  }
}

TEST(TrustedPath, ResolvesToTheRealPath) {
  Tree t;
  t.file("real/f");
  t.link("a/f", "../real/f");
  auto r = check_trusted_path(t.at("a/f"));
  ASSERT_EQ(r.outcome, Outcome::Trusted);
  // The expected side goes through canonical too, in case the temporary folder itself is reached
  // through a link.
  EXPECT_EQ(r.resolved, fs::canonical(t.at("real/f")));
  // Refused, not Missing: the answer for a relative path does not depend on whether something
  // exists there.
  EXPECT_EQ(check_trusted_path("relative/path").outcome, Outcome::Refused);
}

// A development build running from <root>/build/bin with its recorded directory and a home.
SearchPlaces dev_places(const Tree& t) {
  SearchPlaces p;
  p.exe_dir = t.folder("build/bin");
  p.resource_dir = p.exe_dir;
  // Three levels below build, so a candidate that climbs "../../.." from here lands in build, as
  // with build/dist/sqlcipher.
  p.source_dir = t.folder("build/apps/desktop/dev-tree");
  p.home = t.folder("home");
  p.development = true;
  return p;
}

TEST(DaemonSearch, TakesTheFirstExecutableThatExists) {
  const std::string sidecar = sidecar_name();
  // The literal ties this test to one target, while the cases below build their trees from the
  // returned name.
  EXPECT_EQ(sidecar, "quenzar-daemon-x86_64-unknown-linux-gnu");
  struct Case {
    const char* name;
    std::function<void(Tree&)> build;
    std::optional<fs::path> want;
    std::size_t refusals;
  };
  const Case cases[] = {
      {"libexec before the sidecar",
       [&](Tree& t) { t.exe("build/libexec/quenzar/quenzar-daemon"), t.exe("build/bin/" + sidecar); },
       "build/bin/../libexec/quenzar/quenzar-daemon", 0},
      {"the sidecar before the plain name",
       [&](Tree& t) { t.exe("build/bin/" + sidecar), t.exe("build/bin/quenzar-daemon"); }, "build/bin/" + sidecar, 0},
      {"the recorded directory's sidecar", [&](Tree& t) { t.exe("build/apps/desktop/dev-tree/binaries/" + sidecar); },
       "build/apps/desktop/dev-tree/binaries/" + sidecar, 0},
      {"the home candidate", [&](Tree& t) { t.exe("home/.quenzar/bin/quenzar-daemon"); },
       "home/.quenzar/bin/quenzar-daemon", 0},
      // One that exists but cannot run is taken all the same: its spawn fails and says why.
      {"a folder of that name is taken",
       [&](Tree& t) { t.folder("build/bin/quenzar-daemon"), t.exe("home/.quenzar/bin/quenzar-daemon"); },
       "build/bin/quenzar-daemon", 0},
      {"a file that cannot be run is taken",
       [&](Tree& t) { t.file("build/bin/quenzar-daemon"), t.exe("home/.quenzar/bin/quenzar-daemon"); },
       "build/bin/quenzar-daemon", 0},
      {"a planted one is passed over",
       [&](Tree& t) {
         // The mode stays 0755, so the owner is the sole reason for the refusal. The search then
         // goes on to the plain name and reports one refusal.
         t.exe("build/bin/" + sidecar), t.owner("build/bin/" + sidecar, kOtherUser), t.exe("build/bin/quenzar-daemon");
       },
       "build/bin/quenzar-daemon", 1},
      {"nothing", [](Tree&) {}, std::nullopt, 0},
  };
  // That path lies outside the tree, so a real daemon there could answer a case that expects
  // nothing.
  if (fs::exists("/usr/local/bin/quenzar-daemon")) GTEST_SKIP() << "a daemon is installed in /usr/local/bin";
  for (const auto& c : cases) {
    Tree t;
    c.build(t);
    auto r = find_daemon_executable(dev_places(t));
    // Paths compare by their text, so the result must keep the candidate's spelling: the libexec
    // case expects "build/bin/../libexec" and not the shortened form.
    EXPECT_EQ(r.found, c.want ? std::optional<fs::path>(t.at(*c.want)) : std::nullopt) << c.name;
    // Absent candidates are not counted: the empty tree expects 0 refusals.
    EXPECT_EQ(r.refused.size(), c.refusals) << c.name;
  }
}

// The steps share one tree and each starts from what the last one left, with files removed, handed
// over and put back in between. Moving a step changes what the later ones prove.
TEST(DaemonSearch, ReleaseBuildsKeepToTheInstallation) {
  if (fs::exists("/usr/local/bin/quenzar-daemon")) GTEST_SKIP() << "a daemon is installed in /usr/local/bin";
  // An AppImage mounted under the temporary folder: the program in <mount>/usr/bin, its
  // resources in <mount>/usr/lib/quenzar. The relative candidates climb out of the mount.
  Tree t;
  // Open but sticky, like a real temporary folder, so the mount inside it passes only because we
  // own it.
  t.folder("tmp", 01777);
  const fs::path mount = t.folder("tmp/.mount_q");
  SearchPlaces p;
  p.exe_dir = t.folder("tmp/.mount_q/usr/bin");
  p.resource_dir = t.folder("tmp/.mount_q/usr/lib/quenzar");
  p.appdir = mount;
  p.home = t.folder("home");
  p.source_dir = t.folder("src/a/b");
  t.exe("tmp/.mount_q/usr/bin/quenzar-daemon");
  t.exe("home/.quenzar/bin/quenzar-daemon");
  t.file("src/a/b/binaries/" + sidecar_name(), 0755);
  t.file("tmp/dist/daemon-runtime.env");  // outside the mount
  t.file("tmp/.mount_q/usr/bin/resources/daemon-runtime.env");
  t.folder("tmp/.mount_q/native/dist");  // <resource>/../../../native/dist: inside the mount

  // Release: the installation first, then the daemon's own places (the home one here); the
  // recorded build-tree candidate is not tried at all.
  p.development = false;
  auto exe = find_daemon_executable(p);
  EXPECT_EQ(exe.found, p.exe_dir.value() / "quenzar-daemon");
  fs::remove(p.exe_dir.value() / "quenzar-daemon");
  exe = find_daemon_executable(p);
  EXPECT_EQ(exe.found, p.home.value() / ".quenzar/bin/quenzar-daemon");
  EXPECT_EQ(exe.refused, std::vector<std::string>{});
  // ... still only when no other user could have planted it.
  t.owner("home/.quenzar/bin/quenzar-daemon", kOtherUser);
  exe = find_daemon_executable(p);
  EXPECT_FALSE(exe.found);
  // An ASSERT, since the next line reads the first entry.
  ASSERT_EQ(exe.refused.size(), 1u);
  EXPECT_EQ(exe.refused[0].find(p.home.value().string()), 0u) << exe.refused[0];
  t.owner("home/.quenzar/bin/quenzar-daemon", getuid());
  t.exe("tmp/.mount_q/usr/bin/quenzar-daemon");
  // <resource>/../../../dist is <mount>/dist here: absent. One level shallower it lands outside.
  auto shallow = p;
  // From usr/lib, three steps up pass usr and the mount and end in tmp, so the candidate is the
  // existing tmp/dist/daemon-runtime.env. It is refused, and the copy beside the program is still
  // found.
  shallow.resource_dir = t.at("tmp/.mount_q/usr/lib");
  auto env = find_runtime_env_file(shallow, p.exe_dir);
  EXPECT_EQ(env.found, p.exe_dir.value() / "resources/daemon-runtime.env");
  ASSERT_EQ(env.refused.size(), 1u);
  // Matching the reason tells a refusal for location from one for owner or mode.
  EXPECT_NE(env.refused[0].find("outside the installation"), std::string::npos) << env.refused[0];
  EXPECT_EQ(find_native_dir(p).found, p.resource_dir.value() / "../../../native/dist");
  // The mount counts only when the program runs from it.
  auto foreign_appdir = p;
  // The folder found just above is still there; only appdir has changed, and the result is now
  // empty.
  foreign_appdir.appdir = t.folder("other");
  EXPECT_FALSE(find_native_dir(foreign_appdir).found);

  // Development: the same tree, with the development candidates after the installation's.
  p.development = true;
  fs::remove(p.exe_dir.value() / "quenzar-daemon");
  // The home copy exists and is ours again, so this also shows that the recorded directory comes
  // before the home.
  EXPECT_EQ(find_daemon_executable(p).found, p.source_dir.value() / "binaries" / sidecar_name());
  t.file("src/dist/daemon-runtime.env");
  fs::remove(p.exe_dir.value() / "resources/daemon-runtime.env");
  EXPECT_EQ(find_runtime_env_file(p, p.exe_dir).found, p.source_dir.value() / "../../dist/daemon-runtime.env");
}

// Files are added from the last choice to the first, so each new one must win over those already
// present.
TEST(DaemonSearch, RuntimeFileAddonAndLibraryCandidatesInOrder) {
  Tree t;
  auto p = dev_places(t);
  const fs::path d = t.folder("inst/bin");
  t.file("inst/bin/Resources/daemon-runtime.env");
  t.file("inst/bin/resources/_up_/_up_/_up_/dist/daemon-runtime.env");
  EXPECT_EQ(find_runtime_env_file(p, d).found, d / "resources/_up_/_up_/_up_/dist/daemon-runtime.env");
  t.file("inst/bin/_up_/_up_/_up_/dist/daemon-runtime.env");
  EXPECT_EQ(find_runtime_env_file(p, d).found, d / "_up_/_up_/_up_/dist/daemon-runtime.env");
  // Without a daemon folder nothing leads to inst/bin, as the places in p all lie elsewhere.
  EXPECT_FALSE(find_runtime_env_file(p, std::nullopt).found);

  EXPECT_FALSE(find_native_dir(p).found);
  t.folder("native/dist");  // <root>/build/apps/desktop/dev-tree/../../../native/dist is <root>/build/native/dist
  EXPECT_FALSE(find_native_dir(p).found);
  t.folder("build/native/dist");
  EXPECT_EQ(find_native_dir(p).found, p.source_dir.value() / "../../../native/dist");
  t.file("build/dist/sqlcipher/libsqlcipher.so");
  EXPECT_EQ(find_sqlcipher_library(p).found, p.source_dir.value() / "../../../dist/sqlcipher/libsqlcipher.so");
}

TEST(ListenerOwner, FindsTheRowOfBothEnds) {
  // Ports are in hex: 2241 is 8769 and D431 is 54321. Row 0 is the listener, with no remote end;
  // rows 1 and 2 are the two ends of one connection, seen from the daemon's side and from the
  // client's.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2241 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
      "   1: 0100007F:2241 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0\n"
      "   2: 0100007F:D431 0100007F:2241 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:2241 0000000000000000FFFF00000100007F:D432 01 00000000:00000000 "
      "00:00000000 00000000 65534        0 4 1 0\n";
  // IPv4 addresses are given in their IPv6-mapped form, so the same endpoint can be looked up in
  // both tables.
  auto v4 = [](std::uint16_t port) {
    SocketEndpoint e;
    e.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    e.port = port;
    return e;
  };
  EXPECT_EQ(socket_row_uid(tcp, v4(8769), v4(0xD431)), 1000u);
  // Swapping the ends selects row 2. Uid 0 is a real answer here, which is why a missing row has
  // to be nullopt and not zero.
  EXPECT_EQ(socket_row_uid(tcp, v4(0xD431), v4(8769)), 0u);
  // The listener's row has the same local end but must not stand in for a connection that is not
  // listed.
  EXPECT_EQ(socket_row_uid(tcp, v4(8769), v4(0xD432)), std::nullopt);
  EXPECT_EQ(socket_row_uid(tcp6, v4(8769), v4(0xD432)), 65534u);
  EXPECT_EQ(socket_row_uid("garbage\nnot a row\n", v4(8769), v4(1)), std::nullopt);
}

}  // namespace
}  // namespace quenzar::daemon
