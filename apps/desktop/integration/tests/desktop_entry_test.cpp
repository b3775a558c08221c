// The desktop entry, its migrations and the AppImage's scheme registration, in a temporary home
// with the real xdg-mime and update-desktop-database (recording fakes where a run must not happen).
#include "apps/desktop/integration/appimage_deep_link.hpp"
#include "apps/desktop/integration/desktop_entry.hpp"
#include "platform/log/log.hpp"
#include "platform/process/child_env.hpp"
#include "platform/webview/deep_link.hpp"
#include "tests/rigs/test_support.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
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

TEST(ExecQuoting, GLibReadsBackEveryPath) {
  const char* paths[] = {"/opt/Quenzar.AppImage", "/home/me/My Apps/Quenzar.AppImage", "/tmp/back\\slash.AppImage",
                         "/tmp/$HOME/q.AppImage", "/tmp/say \"hi\".AppImage",          "/tmp/`id`.AppImage",
                         "/tmp/it's.AppImage",    "/tmp/all \\ $ \" ` ' ; & x",        "/tmp/ünïcode.AppImage",
                         "\f\x17",                "\vq\t"};
  fw::DeepLinkRegistration handler;
  handler.product_name = "Quenzar";
  for (const char* path : paths) {
    auto entry = desktop_entry_content(path);
    ASSERT_TRUE(entry) << path;
    EXPECT_EQ(exec_words(*entry), (std::vector<std::string>{path, "%U"})) << *entry;
    handler.exec_path = path;
    auto handler_entry = fw::handler_entry_content(handler, "quenzar", std::nullopt);
    ASSERT_TRUE(handler_entry) << path;
    EXPECT_EQ(exec_words(*handler_entry), (std::vector<std::string>{path, "%u"})) << *handler_entry;
  }
  // GDesktopAppInfo accepts the entry as a whole (it refuses an Exec it cannot read back, and
  // one whose program does not exist).
  quenzar::test::TempDir tmp;
  const fs::path program = tmp.path / "all \\ $ \" ` ' ; & x";
  write_script(program, "true");
  auto entry = desktop_entry_content(program.string());
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(file, entry->data(), entry->size(), G_KEY_FILE_NONE, nullptr));
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(file);
  ASSERT_NE(info, nullptr);
  g_object_unref(info);
  g_key_file_free(file);
}

// The words as the launcher hands them over: "%%" is a literal %, any other %<c> a field code,
// shown here as {c}.
std::vector<std::string> launched_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    std::string o;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (w[i] != '%' || i + 1 == w.size()) {
        o += w[i];
      } else if (w[++i] == '%') {
        o += '%';
      } else {
        o += std::string("{") + w[i] + "}";
      }
    }
    out.push_back(o);
  }
  return out;
}

// A % in the program's path is the path's own, quoted or not: it never becomes a field code that
// the launcher replaces by the files or URLs it opens.
TEST(ExecQuoting, PercentSignsStayInThePath) {
  fw::DeepLinkRegistration handler;
  handler.product_name = "Quenzar";
  for (const char* path :
       {"/opt/100%/Quenzar.AppImage", "/tmp/%U%f/q.AppImage", "/tmp/with space/%u.AppImage", "/tmp/%"}) {
    auto entry = desktop_entry_content(path);
    ASSERT_TRUE(entry) << path;
    EXPECT_EQ(launched_words(exec_words(*entry)), (std::vector<std::string>{path, "{U}"})) << *entry;
    handler.exec_path = path;
    auto handler_entry = fw::handler_entry_content(handler, "quenzar", std::nullopt);
    ASSERT_TRUE(handler_entry) << path;
    EXPECT_EQ(launched_words(exec_words(*handler_entry)), (std::vector<std::string>{path, "{u}"})) << *handler_entry;
  }
}

TEST(ExecQuoting, LineBreaksAreRefused) {
  fw::DeepLinkRegistration handler;
  for (const char* path : {"/tmp/a\nMimeType=x-scheme-handler/https", "/tmp/a\rb"}) {
    EXPECT_FALSE(desktop_entry_content(path)) << path;
    handler.exec_path = path;
    EXPECT_FALSE(fw::handler_entry_content(handler, "quenzar", std::nullopt)) << path;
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
    for (const auto& p : {fakes.update_database, fakes.xdg_mime})
      write_script(p, "echo \"$(basename $0) $*\" >> '" + runs.string() + "'");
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

TEST_F(Home, FirstAppImageStartRegistersAndARestartDoesNothing) {
  env.set("APPIMAGE", (tmp.path / "My Apps/Quenzar.AppImage").string());
  install_desktop_entry();  // the real programs
  const fs::path entry = data / "applications" / kEntryName;
  EXPECT_EQ(exec_words(read_file(entry)),
            (std::vector<std::string>{(tmp.path / "My Apps/Quenzar.AppImage").string(), "%U"}));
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

TEST(AppImagePath, OnlyWhenTheExecutableLiesInsideAppdir) {
  quenzar::test::ScopedEnv env;
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  env.set("APPIMAGE", "/somewhere/Q.AppImage");
  env.set("APPDIR", exe.parent_path().parent_path().string());
  EXPECT_EQ(fw::appimage_path(), "/somewhere/Q.AppImage");
  env.set("APPDIR", "/tmp/.mount_elsewhere");
  EXPECT_FALSE(fw::appimage_path());
  env.set("APPDIR", std::nullopt);
  EXPECT_FALSE(fw::appimage_path());
  env.set("APPDIR", exe.parent_path().string());
  env.set("APPIMAGE", "");
  EXPECT_FALSE(fw::appimage_path());
}

}  // namespace
}  // namespace quenzar::integration
