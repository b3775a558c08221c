// The updater and the installation repair against a loopback HTTPS server with a test CA. The
// UpdaterRig cases run from a real AppImage's FUSE mount (tests/rigs/appimage-session), whose
// image file stands for the installation.
#include "platform/update/repair.hpp"
#include "platform/update/updater.hpp"
#include "platform/update/tests/update_rig.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenzar::update {
namespace {

using namespace testing;
using json = nlohmann::json;

// What a type-2 AppImage starts with: the ELF magic, class, byte order and version, and "AI" 2.
const std::string kAppImageHead(
    "\x7f"
    "ELF\x02\x01\x01\x00"
    "AI\x02",
    11);
// Starts with the AppImage head so that the file in place still counts as an AppImage; the text
// after it tells it apart from a package.
const std::string kOld = kAppImageHead + "old installation";
// The offered versions are chosen around this one: 1.1.0 is older, 1.2.1 and 1.3.0 are newer.
constexpr const char* kRunning = "1.2.0";

// What the endpoint offers.
struct Offer {
  // The defaults describe a valid newer release, so a case names only what it changes.
  std::string version = "1.3.0";
  std::string signed_version{};  // the version in the signature's trusted comment; empty: `version`
  bool by_other_key = false;
  bool legacy = false;
  bool tamper = false;         // a byte of the served package changed after signing
  bool no_entry = false;       // no entry for this platform
  std::string package_path{};  // served path of the package; empty: the package itself
  // The manifest is written to latest.json whatever this says; another value only changes the URL
  // that is asked.
  std::string endpoint = "latest.json";
};

class UpdaterRig : public ::testing::Test {
 protected:
  // Our own AppImage run, as the rig set it up.
  static void SetUpTestSuite() {
    // Read once, before a test of this suite overwrites the variables, so that SetUp can put the
    // real values back each time.
    const char* image = std::getenv("APPIMAGE");
    const char* mount = std::getenv("APPDIR");
    if (image && mount) rig_run = {image, mount};
  }

  void SetUp() override {
    ASSERT_TRUE(rig_run) << "run these from an AppImage's mount: tests/rigs/appimage-session <this program>";
    appimage = rig_run->first;
    mount_dir = rig_run->second;
    app_dir = appimage.parent_path();
    // An earlier test may have left these changed or unset in the shared process.
    setenv("APPIMAGE", appimage.c_str(), 1);
    setenv("APPDIR", mount_dir.c_str(), 1);
    fs::create_directories(dir.path() / "keys");
    // Modules are set up with the public half of `key`; `other_key` makes signatures that are well
    // formed but come from the wrong signer.
    key = make_key(dir.path() / "keys", "release");
    other_key = make_key(dir.path() / "keys", "other");
    reset_installation();
  }

  static void set_env(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }

  // Put in place by a rename, as the updater does: the mount still reads the file it was made from.
  void put_installation(const std::string& bytes) {
    // A rename works only within one filesystem, so the temporary folder and the AppImage's folder
    // must share one; otherwise fs::rename throws.
    const fs::path next = dir.path() / "next.AppImage";
    write_file(next, bytes);
    fs::permissions(next, fs::perms(0755));
    fs::rename(next, appimage);
  }

  void reset_installation() {
    put_installation(kOld);
    // Zeroed together with the file, so that each case counts only its own callbacks.
    resets = 0;
  }

  static std::string package_for(const std::string& version) {
    // For 1.3.0 this is 17 + 5 + 1 + 300 = 323 bytes. It has no AppImage head, so once it is
    // installed the file no longer passes as an AppImage, and the next case has to reset the
    // installation first.
    return "new installation " + version + "\n" + std::string(300, 'p');
  }

  // Publishes the package and the manifest; answers the manifest's URL.
  std::string publish(const Offer& o) {
    const std::string name = "Quenzar-" + o.version + ".AppImage";
    const fs::path file = server.root() / name;
    write_file(file, package_for(o.version));
    const std::string signed_version = o.signed_version.empty() ? o.version : o.signed_version;
    // Signed before any tampering, so the signature covers the original bytes. The version in the
    // trusted comment can differ from the manifest's, which is how an old signed package is passed
    // off as a new one.
    const std::string signature = sign(o.by_other_key ? other_key : key, file,
                                       "timestamp:1700000000\tfile:" + name + "\tversion:" + signed_version, o.legacy);
    if (o.tamper) {
      auto bytes = read_file(file);
      // Flips one bit and keeps the length: for 1.3.0 the index is 323 / 2 = 161, inside the run
      // of 'p' (0x70), which becomes 'P' (0x50). Only the signature can reveal the change.
      bytes[bytes.size() / 2] ^= 0x20;
      write_file(file, bytes);
    }
    json entry = {{"url", server.url(o.package_path.empty() ? name : o.package_path)},
                  {"signature", base64(signature)}};
    // With no_entry the package is still listed, but under a platform key other than ours, so the
    // manifest itself stays well formed.
    json manifest = {{"version", o.version},
                     {"notes", "release notes"},
                     {"platforms", {{o.no_entry ? "linux-elsewhere" : std::string(current_platform()), entry}}}};
    // There is one manifest for the whole server: each publish replaces the one before, even for
    // modules made earlier.
    write_file(server.root() / "latest.json", manifest.dump(2));
    return server.url(o.endpoint);
  }

  Transport transport() const {
    Transport t;
    // Trust in the test CA comes from here alone; a copy with this field cleared is used to show
    // that its certificate is then rejected.
    t.ca_file = server.ca_file();
    // The limits are short so that a failing transfer ends within seconds, and the size caps lie
    // far above the real files of a few hundred bytes, so that only an oversized answer reaches
    // them.
    t.connect_timeout = std::chrono::seconds(5);
    t.low_speed_window = std::chrono::seconds(5);
    t.manifest_timeout = std::chrono::seconds(10);
    t.package_timeout = std::chrono::seconds(20);
    t.manifest_max_bytes = 64 * 1024;
    t.package_max_bytes = 1024 * 1024;
    return t;
  }

  std::shared_ptr<const UpdaterModule> module(json endpoints) const {
    return UpdaterModule::from_settings({{"endpoints", std::move(endpoints)}, {"pubkey", key.setting()}}, transport());
  }
  // Publishing comes first because the endpoint URL is its result; the module gets that single
  // endpoint.
  std::shared_ptr<const UpdaterModule> module_for(const Offer& o) { return module(json::array({publish(o)})); }

  std::optional<RepairError> repair(const UpdaterModule& m) {
    // The callback only counts. Tests expect one call after an installation and none after a
    // refusal.
    return repair_installation(m, kRunning, [this] { ++resets; });
  }

  std::vector<std::string> files_beside() const {
    std::vector<std::string> names;
    // Lists hidden files too, so a leftover temporary file is noticed whatever its name. The order
    // is unspecified, hence comparisons only with a single name or a count.
    for (const auto& e : fs::directory_iterator(app_dir)) names.push_back(e.path().filename().string());
    return names;
  }

  void expect_installed(const std::string& version) {
    EXPECT_EQ(read_file(appimage), package_for(version));
    struct stat st {};
    ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: a regular file's
    // 0100755 becomes 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Holds only when the AppImage bears this name and is alone in its folder, which the session
    // that starts the tests must provide.
    EXPECT_EQ(files_beside(), std::vector<std::string>{"Quenzar.AppImage"});
  }

  void expect_untouched() {
    EXPECT_EQ(read_file(appimage), kOld);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(files_beside(), std::vector<std::string>{"Quenzar.AppImage"});
  }

  // Static because SetUpTestSuite fills it before any fixture object exists; it stays empty
  // outside an AppImage run, and SetUp then fails.
  static inline std::optional<std::pair<fs::path, fs::path>> rig_run;
  // Must be declared before server, which is built inside this folder. Destruction runs in
  // reverse, so the server is killed before its files are removed.
  TempDir dir;
  HttpsFake server{dir.path()};
  fs::path app_dir, appimage, mount_dir;
  MinisignKey key, other_key;
  int resets = 0;
};

TEST_F(UpdaterRig, RepairInstallsOnlyAVerifiedReleaseOfTheSameOrANewerVersion) {
  struct Case {
    const char* name;
    Offer offer;
    std::optional<RepairErrorKind> kind;  // none: installed
    std::string message;                  // part of the error text
  };
  // The kind tells how far a repair got: Ipc when no acceptable release came out of the check, Io
  // once the package itself could not be fetched or verified.
  const Case cases[] = {
      {"the running version again", {.version = kRunning}, {}, ""},
      {"a newer version", {.version = "1.3.0"}, {}, ""},
      {"a legacy signature", {.version = "1.3.0", .legacy = true}, {}, ""},
      {"an older version", {.version = "1.1.0"}, RepairErrorKind::Ipc, std::string(kNoRepairPackage)},
      {"no entry for this platform", {.no_entry = true}, RepairErrorKind::Ipc, std::string(kNoRepairPackage)},
      {"the endpoint fails", {.endpoint = "status/500"}, RepairErrorKind::Ipc, "answered HTTP 500"},
      {"signed by another key", {.by_other_key = true}, RepairErrorKind::Io, "signed with key"},
      {"a tampered package", {.tamper = true}, RepairErrorKind::Io, "does not match its signature"},
      {"a truncated download",
       {.package_path = "truncate/Quenzar-1.3.0.AppImage"},
       RepairErrorKind::Io,
       "could not fetch"},
      {"a missing package", {.package_path = "gone.AppImage"}, RepairErrorKind::Io, "answered HTTP 404"},
      {"a package past the size cap", {.package_path = "endless"}, RepairErrorKind::Io, "larger than the limit"},
      {"an old signed package offered as new",
       {.version = "1.3.0", .signed_version = "1.1.0"},
       RepairErrorKind::Io,
       "not for version 1.3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed after each success, which leaves a file without the AppImage head and a count of 1.
    reset_installation();
    auto error = repair(*module_for(c.offer));
    if (!c.kind) {
      // The streamed text is evaluated only when the expectation fails, that is when error has a
      // value, so the dereference is sound.
      EXPECT_FALSE(error) << error->message;
      expect_installed(c.offer.version);
      EXPECT_EQ(resets, 1);
      // The checks below are for refusals and would dereference an empty kind.
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, *c.kind);
    EXPECT_NE(error->message.find(c.message), std::string::npos) << error->message;
    expect_untouched();
  }
}

TEST_F(UpdaterRig, AnUpdateTakesOnlyNewerReleasesARepairAlsoTheSame) {
  struct Case {
    const char* offered;
    bool update, repair;
  };
  // Three offers under two rules make six checks. Equal versions separate the rules: 1.2.0 offered
  // to 1.2.0 is no update but is a valid repair.
  for (const Case& c : {Case{"1.1.0", false, false}, Case{kRunning, false, true}, Case{"1.2.1", true, true}}) {
    SCOPED_TRACE(c.offered);
    auto m = module_for({.version = c.offered});
    // Both rules have the same function type, so the two pairs have one type and can form a braced
    // list.
    for (auto [accept, expected] : {std::pair{&accept_newer, c.update}, std::pair{&accept_same_or_newer, c.repair}}) {
      auto release = m->make_updater(kRunning, accept).value().check();
      ASSERT_TRUE(release.ok()) << release.error().message();
      // Having nothing to offer is a success with an empty value, not an error, so ok() is
      // asserted before the value is looked at.
      ASSERT_EQ(release.value().has_value(), expected);
      if (expected) {
        EXPECT_EQ(release.value()->version.text, c.offered);
        EXPECT_EQ(release.value()->current_version.text, kRunning);
        EXPECT_EQ(release.value()->notes, "release notes");
      }
    }
  }
}

TEST_F(UpdaterRig, EndpointsAreAskedInTurn) {
  // The failing endpoint is listed first, so a release can come only from moving on to the second
  // one.
  auto manifest = publish({});
  auto release = module(json::array({server.url("status/500"), manifest}))->make_updater(kRunning).value().check();
  ASSERT_TRUE(release.ok()) << release.error().message();
  EXPECT_TRUE(release.value());

  auto none =
      module(json::array({server.url("status/500"), server.url("status/503")}))->make_updater(kRunning).value().check();
  ASSERT_FALSE(none.ok());
  // When every endpoint fails, the error has to report each of them, not just the last.
  EXPECT_NE(none.error().message().find("HTTP 500"), std::string::npos) << none.error().message();
  EXPECT_NE(none.error().message().find("HTTP 503"), std::string::npos) << none.error().message();
}

TEST_F(UpdaterRig, TheManifestComesOnlyOverVerifiedHttpsWithinItsBounds) {
  publish({});
  write_file(server.root() / "garbage.json", "<html>maintenance</html>");
  auto untrusting = transport();
  untrusting.ca_file.clear();  // the system's roots do not know the test CA
  auto impatient = transport();
  // One second is enough to prove that a limit works and keeps the two stalling cases from slowing
  // the suite.
  impatient.connect_timeout = std::chrono::seconds(1);
  impatient.low_speed_window = std::chrono::seconds(1);
  // A listener that never accepts: the connection opens, the TLS handshake never ends.
  int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind lets the system choose a free one; getsockname below reads back
  // which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), length), 0);
  // The kernel completes TCP connections for a listening socket by itself, so a client connects
  // although accept is never called, and then waits for a TLS answer.
  ASSERT_EQ(::listen(mute, 4), 0);
  ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string mute_url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/latest.json";
  struct Case {
    const char* name;
    std::string endpoint;
    Transport transport;
    const char* error;
  };
  const Case cases[] = {
      {"a redirect to plain http", server.url("redirect-http/latest.json"), transport(), "could not fetch"},
      {"an endless answer", server.url("endless"), transport(), "larger than the limit"},
      {"an answer that is not a manifest", server.url("garbage.json"), transport(), "not JSON"},
      {"nothing listening", "https://127.0.0.1:1/latest.json", transport(), "could not fetch"},
      {"a certificate from an unknown CA", server.url("latest.json"), untrusting, "certificate"},
      {"a handshake that never ends", mute_url, impatient, "timeout"},
      {"an answer that stalls", server.url("stall"), impatient, "too slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key setting is good in every case, so a failure can come only from the endpoint or the
    // transport.
    auto m = UpdaterModule::from_settings({{"endpoints", {c.endpoint}}, {"pubkey", key.setting()}}, c.transport);
    auto release = m->make_updater(kRunning).value().check();
    // The error has to come from check(): value() on the line above already relies on make_updater
    // succeeding.
    ASSERT_FALSE(release.ok());
    EXPECT_NE(release.error().message().find(c.error), std::string::npos) << release.error().message();
  }
  ::close(mute);
}

TEST_F(UpdaterRig, UnusableSettingsFailEveryUseButNotTheRegistration) {
  const std::string endpoint = publish({});
  // The second line of the public-key file, without its comment line: 42 bytes (algorithm, key id
  // and key) in Base64, 42 / 3 * 4 = 56 characters. The setting wants the whole file encoded, so
  // this must be turned down although it is valid Base64.
  const std::string bare_key_line = key.public_text.substr(key.public_text.find('\n') + 1, 56);
  struct Case {
    const char* name;
    json settings;
    const char* error;
  };
  const Case cases[] = {
      {"a key that decodes to plain text",
       {{"endpoints", {endpoint}}, {"pubkey", base64("no key here")}},
       "public key setting is unusable"},
      {"the bare key line", {{"endpoints", {endpoint}}, {"pubkey", bare_key_line}}, "public key setting is unusable"},
      {"no key", {{"endpoints", {endpoint}}}, "no public key"},
      {"no endpoints", {{"endpoints", json::array()}, {"pubkey", key.setting()}}, "no endpoints"},
      {"a plain http endpoint",
       {{"endpoints", {"http://127.0.0.1/latest.json"}}, {"pubkey", key.setting()}},
       "not an https URL"},
      {"not an object", json::array(), "not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const UpdaterModule> m;
    // Bad settings must not stop the program's start: from_settings still returns a module, and
    // the problem is kept in settings_error().
    ASSERT_NO_THROW(m = UpdaterModule::from_settings(c.settings, transport()));
    ASSERT_TRUE(m->settings_error());
    auto made = m->make_updater(kRunning);
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().message().find(c.error), std::string::npos) << made.error().message();
    auto error = repair(*m);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, RepairErrorKind::Ipc);
    // A repair passes the settings' problem on unchanged, so the user reads the same text from
    // either path.
    EXPECT_EQ(error->message, made.error().message());
    expect_untouched();
  }
}

// Without an AppImage run of our own the installation is a system package and nothing is
// replaced. An APPIMAGE inherited from another AppImage that started us names that program's
// file; beside an extracted AppDir (a plain folder, no mount) or with APPDIR "/", even our own
// file's name proves nothing; and a file that is no longer an AppImage is not ours to overwrite.
TEST_F(UpdaterRig, OnlyOurOwnAppImageIsReplaced) {
  const fs::path other_mount = dir.path() / ".mount_Other";
  // An ordinary folder that merely carries a mount-like name; nothing is mounted on it.
  fs::create_directories(other_mount);
  const fs::path other = dir.path() / "Other Terminal.AppImage";
  // A proper AppImage head, so the file's format alone cannot be the reason it is spared.
  const std::string other_bytes = kAppImageHead + "another program";
  write_file(other, other_bytes);
  const std::string script = "#!/bin/sh\necho another program\n";
  // The rig's own folder: it holds the mount, so the running program lies inside it.
  const fs::path extracted = mount_dir.parent_path();
  struct Case {
    const char* name;
    // An empty optional unsets the variable, which is not the same as setting it to an empty
    // string.
    std::optional<std::string> appimage, appdir;
    bool script_in_place = false;
  };
  const Case cases[] = {
      {"no APPIMAGE", std::nullopt, mount_dir.string()},
      {"APPIMAGE inherited, no APPDIR", other.string(), std::nullopt},
      {"APPIMAGE and APPDIR inherited from another AppImage", other.string(), other_mount.string()},
      {"another AppImage's APPIMAGE beside our mount", other.string(), mount_dir.string()},
      {"our file beside an extracted AppDir", appimage.string(), extracted.string()},
      {"APPDIR the root folder", appimage.string(), "/"},
      {"our file, now a shell script", appimage.string(), mount_dir.string(), true},
  };
  // The offer is valid and newer, so a refusal below can come only from the installation check.
  // One module serves all cases because the environment is changed after it is made.
  auto m = module_for({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_installation();
    // Goes after the reset, which would otherwise put the old AppImage back over the script.
    if (c.script_in_place) put_installation(script);
    // These stay changed when the test ends; the next test's SetUp restores them.
    set_env("APPIMAGE", c.appimage);
    set_env("APPDIR", c.appdir);
    auto error = repair(*m);
    // Not an ASSERT, so that the file checks below still run if a repair wrongly succeeds; hence
    // the guard before the dereference.
    EXPECT_TRUE(error);
    if (error) {
      EXPECT_EQ(error->kind, RepairErrorKind::Io);
      // This is the answer for a system package, which shows that the run was not taken for an
      // AppImage at all.
      EXPECT_NE(error->message.find("needs root"), std::string::npos) << error->message;
    }
    EXPECT_EQ(read_file(appimage), c.script_in_place ? script : kOld);
    // The file that an inherited APPIMAGE names must survive as well, not just our own.
    EXPECT_EQ(read_file(other), other_bytes);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(files_beside(), std::vector<std::string>{"Quenzar.AppImage"});
  }
}

// The check is asked again right before the rename: a file swapped for something else while the
// package was downloaded is left as it is, and the download goes.
TEST_F(UpdaterRig, AFileSwappedDuringTheDownloadIsNotReplaced) {
  // Checked once and reused: the same release can be downloaded again for each case.
  auto updater = module_for({})->make_updater(kRunning).value();
  auto release = updater.check();
  ASSERT_TRUE(release.ok() && release.value());
  const std::string script = "#!/bin/sh\necho another program\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The ELF literal's length is given as 8 because it ends in a zero byte that a plain C string
  // would lose. Zeros follow at offsets 8 to 10, where kAppImageHead has "AI" and 2, so only that
  // mark is missing.
  const Case cases[] = {
      {"a shell script", script},
      {"an ELF program that is no AppImage", std::string("\x7f"
                                                         "ELF\x02\x01\x01\x00",
                                                         8) +
                                                 std::string(64, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The download itself needs our AppImage in place; the swap has to come after it.
    reset_installation();
    auto package = updater.download(*release.value());
    ASSERT_TRUE(package.ok()) << package.error().message();
    put_installation(c.bytes);
    // The package is moved into install and destroyed with it on refusal, which is why the folder
    // listing below shows no temporary file.
    auto installed = updater.install(std::move(package).value());
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().message().find("refusing to replace"), std::string::npos)
        << installed.error().message();
    EXPECT_EQ(read_file(appimage), c.bytes);
    EXPECT_EQ(files_beside(), std::vector<std::string>{"Quenzar.AppImage"});
  }
}

TEST_F(UpdaterRig, AnAppImageReachedThroughALinkIsReplacedWhereItIs) {
  // The link lies outside the AppImage's folder, so it does not appear in files_beside().
  const fs::path link = dir.path() / "Quenzar-link.AppImage";
  fs::create_symlink(appimage, link);
  setenv("APPIMAGE", link.c_str(), 1);
  auto error = repair(*module_for({}));
  ASSERT_FALSE(error) << error->message;
  // Renaming onto the link's own path would have turned it into a regular file and left the real
  // AppImage old.
  EXPECT_TRUE(fs::is_symlink(link));
  expect_installed("1.3.0");
}

TEST_F(UpdaterRig, TwoRepairsAtOnceOneIsRefused) {
  // The download has to last long enough for the two repairs to overlap. If one finished first,
  // the late one would find a package without the AppImage head in place and fail for that reason
  // instead of being refused as a second update.
  auto m = module_for({.package_path = "slow/1500/Quenzar-1.3.0.AppImage"});
  std::promise<void> go;
  // Shared, so that both threads can wait on the one signal and start as close together as
  // possible.
  auto start = go.get_future().share();
  auto one = [&] {
    start.wait();
    return repair(*m);
  };
  auto a = std::async(std::launch::async, one);
  auto b = std::async(std::launch::async, one);
  go.set_value();
  // Both results are collected before any assertion can leave the test, as the threads use its
  // locals by reference.
  auto ra = a.get(), rb = b.get();
  // True only when exactly one holds an error: both succeeding and both failing are equally wrong.
  ASSERT_NE(ra.has_value(), rb.has_value()) << "exactly one repair must be refused";
  const auto& refused = ra ? *ra : *rb;
  EXPECT_EQ(refused.kind, RepairErrorKind::Io);
  EXPECT_NE(refused.message.find("another update"), std::string::npos) << refused.message;
  // Only the repair that went through may call back, so the unguarded counter has a single writer.
  EXPECT_EQ(resets, 1);
  expect_installed("1.3.0");
}

TEST_F(UpdaterRig, ADownloadWaitsBesideTheInstallationUntilInstalledOrDropped) {
  auto updater = module_for({})->make_updater(kRunning).value();
  auto release = updater.check();
  ASSERT_TRUE(release.ok() && release.value());
  {
    // The inner scope ends the package's life without an install; its destructor then removes the
    // file.
    auto package = updater.download(*release.value());
    ASSERT_TRUE(package.ok()) << package.error().message();
    // The installed file and the waiting download, which lies in the same folder so that one
    // rename can put it in place.
    EXPECT_EQ(files_beside().size(), 2u);
    EXPECT_EQ(read_file(appimage), kOld);
  }
  expect_untouched();  // dropped: its file is gone

  // Dropping the first download must not hold up a second one for the same release.
  auto package = updater.download(*release.value());
  ASSERT_TRUE(package.ok()) << package.error().message();
  ASSERT_TRUE(updater.install(std::move(package).value()).ok());
  expect_installed("1.3.0");
}

TEST(UpdateTask, RunsOnItsOwnNamedThread) {
  std::promise<std::string> name;
  ASSERT_TRUE(run_update_task([&] {
    // Linux limits thread names to 16 bytes with the NUL; "quenzar-update" takes 14 + 1 = 15 and
    // fits.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  }));
  auto f = name.get_future();
  // The bounded wait makes a task that never runs a failure instead of a hang.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "quenzar-update");
}

}  // namespace
}  // namespace quenzar::update
