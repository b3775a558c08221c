// The desktop entry, its migrations and the AppImage's scheme registration, in a temporary home
// with the real xdg-mime and update-desktop-database (recording fakes where a run must not happen).
#include "apps/desktop/integration/appimage_deep_link.hpp"
#include "apps/desktop/integration/autostart.hpp"
#include "apps/desktop/integration/desktop_entry.hpp"
#include "platform/base/text.hpp"
#include "platform/log/log.hpp"
#include "platform/process/child_env.hpp"
#include "platform/process/launch_line.hpp"
#include "platform/webview/deep_link.hpp"
#include "tests/rigs/test_support.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quenzar::integration {
namespace {

namespace fs = std::filesystem;
using quenzar::test::read_file;
using quenzar::test::write_file;
using quenzar::test::write_script;

TEST(MimeappsMigration, Lines) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"x-scheme-handler/quenzar=Quenzar.desktop;com.quenzar.desktop.desktop;",
       "x-scheme-handler/quenzar=com.quenzar.desktop.desktop;"},
      {"x-scheme-handler/quenzar=Quenzar.desktop", "x-scheme-handler/quenzar=com.quenzar.desktop.desktop"},
      {"a=other.desktop;Quenzar.desktop;;Quenzar.desktop;", "a=other.desktop;com.quenzar.desktop.desktop;;"},
      {"a=QuenzarOld.desktop;", std::nullopt},
      {"[Default Applications]", std::nullopt},
      {"Quenzar.desktop", std::nullopt},
      {"k=v=Quenzar.desktop", std::nullopt},
      {"=Quenzar.desktop", "=com.quenzar.desktop.desktop"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(migrate_mimeapps_line(line), expected) << line;
}

TEST(MimeappsMigration, WholeFileKeepsItsShape) {
  EXPECT_EQ(migrate_mimeapps_text("[Added Associations]\nx=Quenzar.desktop;\n\n[Default Applications]\ny=a;\n"),
            "[Added Associations]\nx=com.quenzar.desktop.desktop;\n\n[Default Applications]\ny=a;\n");
  EXPECT_EQ(migrate_mimeapps_text("x=Quenzar.desktop"), "x=com.quenzar.desktop.desktop");
  EXPECT_EQ(migrate_mimeapps_text("x=a;\n"), std::nullopt);
}

// The Exec= value as GLib reads it back: key-file unescaping, then its shell-like word splitting.
std::vector<std::string> exec_words(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> words;
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a; ++a) words.emplace_back(*a);
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return words;
}

// A written entry as a desktop takes it: desktop-file-validate's verdict on the file, whether GIO
// accepts the entry (it looks the program up with the Exec text as written), and the argument
// vector the program got when GIO launched it with `uris`.
struct DesktopVerdict {
  std::string validator;  // "ok", or what desktop-file-validate said
  bool accepted = false;
  std::vector<std::string> argv;
};

struct EntryRig {
  quenzar::test::TempDir tmp;
  quenzar::test::ScopedEnv env;
  fs::path argv_file = tmp.path / "argv";

  EntryRig() {
    // No session bus: GIO would otherwise try to start one to ask it about the launch.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path / "no-bus").string());
    env.set("DISPLAY", std::nullopt);
    env.set("ARGV_FILE", argv_file.string());
  }

  // A program at `path` that writes the arguments it was started with, one a line.
  void program(const fs::path& path) {
    write_script(path, "printf '%s\\n' \"$0\" \"$@\" > \"$ARGV_FILE.part\" && mv \"$ARGV_FILE.part\" \"$ARGV_FILE\"");
  }

  DesktopVerdict verdict(const std::string& entry, const std::vector<std::string>& uris) {
    DesktopVerdict v;
    const fs::path file = tmp.path / "entry.desktop";
    write_file(file, entry);
    auto validate = process::plain_child("desktop-file-validate");
    validate.args = {file.string()};
    auto checked = process::run_child_output(validate, std::chrono::seconds(20));
    v.validator = !checked ? checked.error().full() : checked->exit.success() ? "ok" : checked->out + checked->err;

    fs::remove(argv_file);
    GKeyFile* keys = g_key_file_new();
    GDesktopAppInfo* info = g_key_file_load_from_data(keys, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)
                                ? g_desktop_app_info_new_from_keyfile(keys)
                                : nullptr;
    g_key_file_free(keys);
    v.accepted = info != nullptr;
    if (!info) return v;
    GList* list = nullptr;
    for (const auto& uri : uris) list = g_list_append(list, const_cast<char*>(uri.c_str()));
    GError* error = nullptr;
    const bool launched = g_app_info_launch_uris(G_APP_INFO(info), list, nullptr, &error);
    g_list_free(list);
    g_object_unref(info);
    if (!launched) {
      v.argv = {std::string("launch failed: ") + (error ? error->message : "?")};
      if (error) g_error_free(error);
      return v;
    }
    for (int i = 0; i < 1000 && !fs::exists(argv_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = read_file(argv_file);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      v.argv.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return v;
  }
};

// Every entry the program writes starts the program at its path, whatever characters the path
// holds, and is valid as a desktop entry: the application entry and the scheme handler with a
// sign-in link, the autostart entry with its arguments.
TEST(DesktopEntries, EveryWrittenEntryStartsItsProgramAsGiven) {
  const std::string url = "quenzar://auth/callback?code=a%20b&state=$x";
  const char* names[] = {"Quenzar.AppImage", "My Apps/Quenzar.AppImage", "back\\slash.AppImage",
                         "$HOME/q.AppImage", "say \"hi\".AppImage",      "`id`.AppImage",
                         "it's.AppImage",    "all \\ $ \" ` ' ; & x",    "\u00fcn\u00efcode.AppImage",
                         "tab\there",        " spaces at both ends ",    "#~|<>*?()"};
  EntryRig rig;
  fw::DeepLinkRegistration handler;
  handler.product_name = "Quenzar";
  rig.env.set("XDG_CONFIG_HOME", (rig.tmp.path / "config").string());
  for (const char* name : names) {
    const std::string path = (rig.tmp.path / "programs" / name).string();
    rig.program(path);
    auto entry = desktop_entry_content(path);
    ASSERT_TRUE(entry) << path;
    auto v = rig.verdict(*entry, {url});
    EXPECT_EQ(v.validator, "ok") << *entry;
    EXPECT_TRUE(v.accepted) << *entry;
    EXPECT_EQ(v.argv, (std::vector<std::string>{path, url})) << *entry;

    handler.exec_path = path;
    auto handler_entry = fw::handler_entry_content(handler, "quenzar", std::nullopt);
    ASSERT_TRUE(handler_entry) << path;
    v = rig.verdict(*handler_entry, {url});
    EXPECT_EQ(v.validator, "ok") << *handler_entry;
    EXPECT_EQ(v.argv, (std::vector<std::string>{path, url})) << *handler_entry;

    const AutostartSettings autostart{"com.quenzar.desktop", "Quenzar", path, {"--hidden", "a b"}};
    ASSERT_TRUE(autostart_enable(autostart)) << path;
    const std::string autostart_entry = read_file(*autostart_entry_path(autostart));
    v = rig.verdict(autostart_entry, {});
    EXPECT_EQ(v.validator, "ok") << autostart_entry;
    EXPECT_EQ(v.argv, (std::vector<std::string>{path, "--hidden", "a b"})) << autostart_entry;
  }
}

// A path no entry can name is refused, and the refusal says why: a line break would end the Exec=
// line (the rest posing as further keys); a % is looked up as written by GIO, which expands %%
// only when it starts the program; no valid value holds another control character.
TEST(DesktopEntries, APathNoEntryCanNameIsRefused) {
  struct Case {
    const char* path;
    const char* why;
  };
  const Case cases[] = {
      {"/tmp/a\nMimeType=x-scheme-handler/https", "line break"},
      {"/tmp/a\rb", "line break"},
      {"/opt/100%/Quenzar.AppImage", "% sign"},
      {"/tmp/with space/%u.AppImage", "% sign"},
      {"/tmp/%", "% sign"},
      {"/tmp/\vq", "control character"},
      {"/tmp/\f", "control character"},
      {"/tmp/\x17", "control character"},
      {"/tmp/\x7f", "control character"},
  };
  quenzar::test::TempDir tmp;
  quenzar::test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (tmp.path / "config").string());
  fw::DeepLinkRegistration handler;
  for (const auto& c : cases) {
    const auto entry = desktop_entry_content(c.path);
    ASSERT_FALSE(entry) << c.path;
    EXPECT_NE(entry.error().full().find(c.why), std::string::npos) << entry.error().full();
    handler.exec_path = c.path;
    EXPECT_FALSE(fw::handler_entry_content(handler, "quenzar", std::nullopt)) << c.path;
    const AutostartSettings autostart{"com.quenzar.desktop", "Quenzar", c.path, {}};
    EXPECT_FALSE(autostart_enable(autostart)) << c.path;
    EXPECT_FALSE(fs::exists(*autostart_entry_path(autostart))) << c.path;
  }
}

TEST(HandlerEntry, NewAndMerged) {
  fw::DeepLinkRegistration r;
  r.exec_path = "/apps/Q.AppImage";
  r.entry_name = "quenzar-hud-handler.desktop";
  EXPECT_EQ(*fw::handler_entry_content(r, "quenzar", std::nullopt),
            "[Desktop Entry]\nType=Application\nName=quenzar-hud-handler.desktop\nExec=\"/apps/Q.AppImage\" %u\n"
            "Terminal=false\nMimeType=x-scheme-handler/quenzar\nNoDisplay=true\n");
  r.exec_path = "/moved/Q.AppImage";
  EXPECT_EQ(
      *fw::handler_entry_content(
          r, "quenzar", "[Desktop Entry]\nName=Q\nExec=\"/old\" %u\nMimeType=x-scheme-handler/other;\nX-Keep=1\n"),
      "[Desktop Entry]\nName=Q\nExec=\"/moved/Q.AppImage\" "
      "%u\nMimeType=x-scheme-handler/other;x-scheme-handler/quenzar\nX-Keep=1\n");
  EXPECT_EQ(*fw::handler_entry_content(r, "quenzar", "[Desktop Entry]\nMimeType=x-scheme-handler/quenzar\n"),
            "[Desktop Entry]\nMimeType=x-scheme-handler/quenzar\n");
}

// A private home, data and config folder; recording fakes for the two programs.
struct Home : ::testing::Test {
  quenzar::test::TempDir tmp;
  quenzar::test::ScopedEnv env;
  fs::path config = tmp.path / "config";
  fs::path data = tmp.path / "data";
  fs::path runs = tmp.path / "runs";
  DesktopEntryPrograms fakes{(tmp.path / "fake-update-desktop-database").string(),
                             (tmp.path / "fake-xdg-mime").string()};

  Home() {
    env.set("HOME", tmp.path.string());
    env.set("XDG_CONFIG_HOME", config.string());
    env.set("XDG_DATA_HOME", data.string());
    env.set("XDG_DATA_DIRS", data.string());
    env.set("XDG_CURRENT_DESKTOP", std::nullopt);
    env.set("APPIMAGE", std::nullopt);
    env.set("APPDIR", std::nullopt);
    for (const auto& p : {fakes.update_database, fakes.xdg_mime})
      write_script(p, "echo \"$(basename $0) $*\" >> '" + runs.string() + "'");
  }
  // The AppImage run this program was started in by tests/rigs/appimage-session, if any: read
  // before any case changes the variables.
  static inline const std::optional<std::string> rig_appimage = quenzar::base::env_text("APPIMAGE");
  static inline const std::optional<std::string> rig_appdir = quenzar::base::env_text("APPDIR");
  // Back to that run's variables; its AppImage's path.
  fs::path run_from_appimage() {
    EXPECT_TRUE(rig_appimage && rig_appdir) << "run from an AppImage's mount: tests/rigs/appimage-session";
    env.set("APPIMAGE", rig_appimage);
    env.set("APPDIR", rig_appdir);
    return rig_appimage.value_or("");
  }
  std::string query_default() {
    auto command = process::plain_child("xdg-mime");
    command.args = {"query", "default", "x-scheme-handler/quenzar"};
    auto out = process::run_child_output(command, std::chrono::seconds(10));
    return out ? std::string(base_trim(out->out)) : "";
  }
  static std::string base_trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
};

TEST_F(Home, OrdinaryRunWithoutOldEntriesDoesNothing) {
  install_desktop_entry(fakes);
  EXPECT_FALSE(fs::exists(runs));
  EXPECT_FALSE(fs::exists(data / "applications"));
  EXPECT_FALSE(fs::exists(config));
}

// Run from a real AppImage's mount (its own CTest entry).
TEST_F(Home, FirstAppImageStartRegistersAndARestartDoesNothing) {
  const fs::path appimage = run_from_appimage();
  ASSERT_FALSE(appimage.empty());
  install_desktop_entry();  // the real programs
  const fs::path entry = data / "applications" / kEntryName;
  EXPECT_EQ(exec_words(read_file(entry)), (std::vector<std::string>{appimage.string(), "%U"}));
  EXPECT_TRUE(fs::exists(data / "applications/mimeinfo.cache"));
  EXPECT_EQ(query_default(), kEntryName);
  install_desktop_entry(fakes);
  EXPECT_FALSE(fs::exists(runs));
}

TEST_F(Home, AutostartMoves) {
  write_file(config / "autostart" / kOldEntryName, "old");
  install_desktop_entry(fakes);
  EXPECT_FALSE(fs::exists(config / "autostart" / kOldEntryName));
  EXPECT_EQ(read_file(config / "autostart" / kEntryName), "old");
  EXPECT_EQ(read_file(runs), "fake-update-desktop-database " + (data / "applications").string() +
                                 "\nfake-xdg-mime default com.quenzar.desktop.desktop x-scheme-handler/quenzar\n");
  write_file(config / "autostart" / kOldEntryName, "older");
  install_desktop_entry(fakes);
  EXPECT_FALSE(fs::exists(config / "autostart" / kOldEntryName));
  EXPECT_EQ(read_file(config / "autostart" / kEntryName), "old");
}

TEST_F(Home, MimeappsRewrittenWholeKeepingLinkAndMode) {
  const fs::path target = tmp.path / "dotfiles/mimeapps.list";
  write_file(target, "[Default Applications]\nx-scheme-handler/quenzar=Quenzar.desktop;\n");
  ::chmod(target.c_str(), 0600);
  fs::create_directories(config);
  fs::create_symlink(target, config / "mimeapps.list");
  write_file(data / "applications/mimeapps.list", "[Default Applications]\ny=Quenzar.desktop\n");
  install_desktop_entry(fakes);
  EXPECT_TRUE(fs::is_symlink(config / "mimeapps.list"));
  EXPECT_EQ(read_file(target), "[Default Applications]\nx-scheme-handler/quenzar=com.quenzar.desktop.desktop;\n");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(data / "applications/mimeapps.list"), "[Default Applications]\ny=com.quenzar.desktop.desktop\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Home, AFailedWriteLeavesTheOriginalAndStopsTheStep) {
  const std::string original =
      "[Default Applications]\nx-scheme-handler/quenzar=Quenzar.desktop;" + std::string(200, ' ') + "\n";
  write_file(config / "mimeapps.list", original);
  write_file(data / "applications/mimeapps.list", original);
  // No file may grow past 64 bytes: the temporary copy fails, the original stays whole.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 64;
  ::setrlimit(RLIMIT_FSIZE, &small);
  install_desktop_entry(fakes);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(read_file(config / "mimeapps.list"), original);
  EXPECT_EQ(read_file(data / "applications/mimeapps.list"), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(runs));
}

TEST_F(Home, RelativeConfigHomeIsIgnored) {
  env.set("XDG_CONFIG_HOME", "relative/config");
  write_file(tmp.path / ".config/autostart" / kOldEntryName, "old");
  install_desktop_entry(fakes);
  EXPECT_TRUE(fs::exists(tmp.path / ".config/autostart" / kEntryName));
}

// The registration worker's body with the real programs, and a fake xdg-mime where it must answer
// otherwise.
struct AppImageScheme : Home {
  AppImageRegistration r;
  fs::path log_dir = tmp.path / "logs";

  AppImageScheme() {
    r.deep_link.schemes = {"quenzar"};
    r.deep_link.product_name = "Quenzar";
    r.deep_link.exec_path = (tmp.path / "Apps/Quenzar.AppImage").string();
    r.deep_link.entry_name = "quenzar-hud-handler.desktop";
    r.deep_link.applications_dir = data / "applications";
    r.marker = data / "com.quenzar.desktop" / kAppImageMarker;
    r.appimage = r.deep_link.exec_path;
    log::configure({log::Level::Debug, {}, log::FileOutput{log_dir}});
  }
  std::string log_text() { return read_file(log_dir / "hud.log"); }
};

TEST_F(AppImageScheme, FirstStartRegistersVerifiesAndRecords) {
  register_appimage_scheme(r);
  EXPECT_EQ(read_file(r.marker), r.appimage);
  EXPECT_EQ(query_default(), "quenzar-hud-handler.desktop");
  EXPECT_NE(log_text().find("appimage deep link: registered " + r.appimage), std::string::npos);
  // The same path again: nothing runs (a failing xdg-mime would warn).
  r.xdg_mime = r.deep_link.xdg_mime = (tmp.path / "no-such-xdg-mime").string();
  const auto before = log_text();
  register_appimage_scheme(r);
  EXPECT_EQ(log_text(), before);
}

TEST_F(AppImageScheme, AChangedOrDecoratedMarkerRegistersAgain) {
  write_file(r.marker, r.appimage + "\n");
  register_appimage_scheme(r);
  EXPECT_EQ(read_file(r.marker), r.appimage);
  r.appimage = r.deep_link.exec_path = (tmp.path / "Moved/Quenzar.AppImage").string();
  register_appimage_scheme(r);
  EXPECT_EQ(read_file(r.marker), r.appimage);
  EXPECT_EQ(exec_words(read_file(data / "applications/quenzar-hud-handler.desktop")),
            (std::vector<std::string>{r.appimage, "%u"}));
}

TEST_F(AppImageScheme, VerificationReadsXdgMimesAnswer) {
  const fs::path fake = tmp.path / "answering-xdg-mime";
  r.xdg_mime = fake.string();
  write_script(fake, "echo other.desktop");
  register_appimage_scheme(r);
  EXPECT_FALSE(fs::exists(r.marker));
  EXPECT_NE(log_text().find("appimage deep link: xdg-mime does not report us as the quenzar:// handler"),
            std::string::npos);
  write_script(fake, "echo 'default: quenzar-hud-handler.desktop (user)'");
  register_appimage_scheme(r);
  EXPECT_EQ(read_file(r.marker), r.appimage);
}

TEST_F(AppImageScheme, AFailedRegistrationKeepsTheMarker) {
  write_file(r.marker, "/old/path");
  r.deep_link.update_database = (tmp.path / "missing-update-desktop-database").string();
  register_appimage_scheme(r);
  EXPECT_EQ(read_file(r.marker), "/old/path");
  EXPECT_NE(log_text().find("appimage deep link: deep-link registration failed: "), std::string::npos);
  EXPECT_NE(
      log_text().find("Failed to run OS command `" + r.deep_link.update_database + "`: No such file or directory"),
      std::string::npos);
}

// The handler entry goes to <data home>/applications and the marker to the application's data
// directory; without a home directory neither has a place (the working directory is none).
TEST(AppImageRegistrationPlaces, FromTheDataHomeAndNothingWithoutAHome) {
  if (getuid() != 0) GTEST_SKIP() << "takes the identity of a user without a home: needs root";
  quenzar::test::TempDir tmp;
  quenzar::test::ScopedEnv env;
  env.set("HOME", (tmp.path / "home").string());
  env.set("XDG_DATA_HOME", std::nullopt);
  auto r = appimage_registration({"quenzar"}, "Quenzar", "/apps/Q.AppImage", tmp.path / "data/com.quenzar.desktop");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->deep_link.applications_dir, tmp.path / "home/.local/share/applications");
  EXPECT_EQ(r->marker, tmp.path / "data/com.quenzar.desktop" / kAppImageMarker);
  EXPECT_EQ(r->deep_link.exec_path, "/apps/Q.AppImage");

  // A user the password database does not know, with neither HOME nor XDG_DATA_HOME, working in
  // a folder of its own: nothing to register, and nothing written there.
  const fs::path cwd = tmp.path / "cwd";
  fs::create_directories(cwd);
  ::chown(cwd.c_str(), 54321, 54321);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    if (chdir(cwd.c_str()) != 0 || setresgid(54321, 54321, 54321) != 0 || setresuid(54321, 54321, 54321) != 0) _exit(2);
    const auto none = appimage_registration({"quenzar"}, "Quenzar", "/apps/Q.AppImage", ".local/share/q");
    _exit(none ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::is_empty(cwd));
}

// Whether this is an AppImage run, as each place that needs the answer gets it: the desktop entry,
// the deep-link registration, the GNOME keybinding's command, the autostart entry and the
// self-update's installation. Only the image APPDIR was mounted from counts: another AppImage that
// started us leaves its APPIMAGE (and perhaps its APPDIR) behind, an extracted AppDir is no mount
// at all, and an entry, a key or an update made from such a variable would start or overwrite
// another program. Each row runs the probe in a process of its own: from the build tree, copied
// into a plain folder (an extracted AppDir), or packed into an AppImage and run from its real
// FUSE mount (tests/rigs/appimage-session).
TEST(AppImageRuns, EveryPlaceGetsTheSameAnswer) {
  enum class From { BuildTree, Extracted, Mounted, MountedNotAnAppImage };
  struct Case {
    const char* name;
    From from;
    std::optional<std::string> appimage;  // "<other>": another program's AppImage file
    std::optional<std::string> appdir;    // "<extracted>": the extracted AppDir
    bool ours;
  };
  const Case cases[] = {
      {"APPIMAGE inherited, no APPDIR", From::BuildTree, "<other>", std::nullopt, false},
      {"APPIMAGE and APPDIR inherited", From::BuildTree, "<other>", "/tmp/.mount_Other", false},
      {"APPDIR the root folder", From::BuildTree, "<other>", "/", false},
      {"an extracted AppDir, another AppImage's APPDIR", From::Extracted, "<other>", "/tmp/.mount_Other", false},
      {"an extracted AppDir, APPIMAGE inherited", From::Extracted, "<other>", "<extracted>", false},
      {"an extracted AppDir, APPIMAGE empty", From::Extracted, "", "<extracted>", false},
      {"our mount, its file no longer an AppImage", From::MountedNotAnAppImage, {}, {}, false},
      {"our AppImage", From::Mounted, {}, {}, true},
      {"no AppImage at all", From::BuildTree, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    quenzar::test::TempDir tmp;
    const fs::path extracted = tmp.path / "squashfs-root";
    const fs::path ours = tmp.path / "My Apps" / "Quenzar.AppImage";
    const fs::path other = tmp.path / "Other Terminal.AppImage";
    write_file(other, std::string("\x7f"
                                  "ELF\x02\x01\x01\x00"
                                  "AI\x02",
                                  11) +
                          "another program");
    const fs::path probe = fs::canonical(QUENZAR_APPIMAGE_SITES_PROBE);
    fs::path program = probe;
    if (c.from == From::Extracted) {
      fs::create_directories(extracted / "usr/bin");
      fs::copy_file(probe, extracted / "usr/bin/quenzar-hud");
      program = extracted / "usr/bin/quenzar-hud";
    }
    const auto placed = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
      if (v == "<other>") return other.string();
      if (v == "<extracted>") return extracted.string();
      return v;
    };
    const fs::path runs = tmp.path / "runs";
    const fs::path fakes[] = {tmp.path / "update-desktop-database", tmp.path / "xdg-mime"};
    for (const auto& f : fakes) write_script(f, "echo \"$(basename $0) $*\" >> '" + runs.string() + "'");

    std::vector<std::string> args = {fakes[0].string(), fakes[1].string(), (tmp.path / "app-data").string()};
    auto command = process::plain_child(program.string());
    if (c.from == From::Mounted || c.from == From::MountedNotAnAppImage) {
      // The rig sets APPIMAGE and APPDIR as the AppImage runtime does.
      command = process::plain_child(QUENZAR_TEST_RIGS "/appimage-session");
      std::vector<std::string> rig = {"--folder=" + ours.parent_path().string()};
      if (c.from == From::MountedNotAnAppImage) rig.push_back("--not-an-appimage");
      rig.push_back(probe.string());
      args.insert(args.begin(), rig.begin(), rig.end());
    }
    command.args = args;
    const std::map<std::string, std::optional<std::string>> set = {{"HOME", tmp.path.string()},
                                                                   {"XDG_CONFIG_HOME", (tmp.path / "config").string()},
                                                                   {"XDG_DATA_HOME", (tmp.path / "data").string()},
                                                                   {"APPIMAGE", placed(c.appimage)},
                                                                   {"APPDIR", placed(c.appdir)}};
    std::erase_if(command.env, [&](const process::EnvEntry& e) { return set.contains(e.first); });
    for (const auto& [k, v] : set)
      if (v) command.env.emplace_back(k, *v);
    command.out = process::Stdio::Capture;
    auto ran = process::run_child_output(command, std::chrono::seconds(30));
    ASSERT_TRUE(ran && ran->exit.success()) << c.name << ": " << (ran ? ran->err : ran.error().full());
    const auto got = nlohmann::json::parse(ran->out);
    const std::string executable = got["executable"];

    const fs::path entry = tmp.path / "data/applications" / kEntryName;
    if (c.ours) {
      EXPECT_EQ(exec_words(read_file(entry)), (std::vector<std::string>{ours.string(), "%U"})) << c.name;
      EXPECT_TRUE(fs::exists(runs)) << c.name;
      EXPECT_EQ(got["deep_link"], ours.string()) << c.name;
      EXPECT_EQ(got["launch_prefix"], process::shell_quote(ours.string(), executable)) << c.name;
      EXPECT_EQ(got["autostart"], ours.string()) << c.name;
      EXPECT_EQ(got["update_target"], ours.string()) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(entry)) << c.name;
      EXPECT_FALSE(fs::exists(runs)) << c.name;
      EXPECT_EQ(got["deep_link"], nullptr) << c.name;
      EXPECT_EQ(got["launch_prefix"], process::shell_quote(std::nullopt, executable)) << c.name;
      EXPECT_EQ(got["autostart"], executable) << c.name;
      EXPECT_EQ(got["update_target"], nullptr) << c.name;
    }
  }
}

}  // namespace
}  // namespace quenzar::integration
