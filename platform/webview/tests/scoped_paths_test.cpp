// Path and URL scopes in a temporary home: the download folder, base-directory variables, scopes
// that cannot be escaped, allow and deny values, opening beneath the checked folder.
#include "platform/webview/app.hpp"
#include "platform/webview/scoped_paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quenzar::fw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A private home: Downloads with a nested file, a secret outside it, the program's logs, and
// links that lead out of Downloads and within it.
class Home : public testing::Test {
 protected:
  // Each test starts from a tree of its own. mkdtemp writes the final name into tmpl, so that must
  // be a writable array and not a pointer to a literal. The links come after the files because the
  // writes are what create Downloads.
  void SetUp() override {
    char tmpl[] = "/tmp/quenzar-scope-XXXXXX";
    root = fs::path(mkdtemp(tmpl));
    home = root / "home";
    // The contents differ from file to file, so a test that reads one back can tell which file it
    // really reached: "report" for the nested file, "KEY" for the one outside.
    write(home / "Downloads/a/b/report.txt", "report");
    write(home / "Downloads/top.txt", "top");
    write(home / "Downloads/secret/plan.txt", "plan");
    write(home / ".ssh/id_rsa", "KEY");
    write(home / "notes.txt", "notes");
    write(home / ".local/share/app/logs/hud.log", "log");
    fs::create_symlink(home / ".ssh/id_rsa", home / "Downloads/key-link");
    fs::create_symlink(home / ".ssh", home / "Downloads/ssh-dir");
    fs::create_symlink(home / "Downloads/a/b/report.txt", home / "Downloads/report-link");
    user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  }
  // The working directory moves out first: a test may have changed into the tree, and removing it
  // from under the process would leave later relative paths with no place to start. remove_all
  // deletes the links themselves and does not follow them.
  void TearDown() override {
    if (chdir("/") != 0) ADD_FAILURE();
    fs::remove_all(root);
  }

  // Makes the missing parent folders and replaces what the file held. The stream is a temporary,
  // so the text is flushed and the file closed before the next statement looks at it.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void user_dirs(const std::string& text) { write(home / ".config/user-dirs.dirs", text); }
  // Reads the setting anew on each call, so a test can rewrite user-dirs.dirs and ask again. A
  // BaseDirs taken earlier keeps its old answer.
  std::optional<std::string> download() const { return download_dir(home.string(), (home / ".config").string()); }
  BaseDirs dirs() const { return BaseDirs{download(), (home / ".local/share/app/logs").string()}; }
  // Expected folders are resolved as well, since the results are real locations and the temporary
  // folder might itself be reached through a link. canonical throws when the path does not exist,
  // so create it first.
  std::string real(const fs::path& p) const { return fs::canonical(p).string(); }

  // home sits one level below root, which leaves room for things outside the home folder that
  // TearDown still removes.
  fs::path root, home;
};

// Each row rewrites user-dirs.dirs and asks for the folder. Anything other than an existing
// folder, named absolutely or from $HOME, that does not hold the home folder must give nullopt,
// never a wider fallback.
TEST_F(Home, DownloadFolderComesFromUserDirsAndNeverWidensToHome) {
  struct Case {
    const char* file;                     // nullptr: no user-dirs.dirs at all
    std::optional<std::string> expected;  // relative to home
  };
  // These must exist before the rows run. A missing folder gives nullopt by itself, which would
  // fail the quoted name and let the file and link rows pass for the wrong reason.
  fs::create_directories(home / "Down \"q\"");
  write(home / "plain-file", "x");
  fs::create_symlink(home, home / "home-link");
  // After C++ unescaping, the quoted row reads "$HOME/Down \"q\"" in the file, and its backslashes
  // must be dropped to give Down "q". In the row with two settings the later one is refused, and
  // the valid earlier one does not step in for it.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "Downloads"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"  \n", "Downloads"},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/home-link\"\n", std::nullopt},  // the home folder through a link
      {"XDG_DOWNLOAD_DIR=\"$HOME/.\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/missing\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/plain-file\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=Downloads\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Down \\\"q\\\"\"\n", "Down \"q\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},  // the last counts
      {"XDG_DESKTOP_DIR=\"$HOME/Downloads\"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    // Clears the file SetUp or the previous row left, so that the nullptr row really runs without
    // one. Removing a file that is not there is no error.
    fs::remove(home / ".config/user-dirs.dirs");
    if (c.file) user_dirs(c.file);
    const auto got = download();
    const auto expected = c.expected ? std::optional<std::string>(real(home / *c.expected)) : std::nullopt;
    EXPECT_EQ(got, expected);
  }
  // An absolute setting outside the home folder is taken as it stands.
  user_dirs("XDG_DOWNLOAD_DIR=\"" + (root / "elsewhere").string() + "\"\n");
  // Has to exist before download() is called, as a missing folder is answered with nullopt.
  fs::create_directories(root / "elsewhere");
  EXPECT_EQ(download(), real(root / "elsewhere"));
  // A folder that holds the home folder would reach every file of the user, however it is named.
  fs::create_symlink(root, home / "Downloads/up");
  fs::create_symlink(root, home / "up-link");
  // The last one shows why the path must be resolved before it is compared: Downloads/up leads to
  // root, home below it is the home folder, and ".." goes back to root, which holds the home
  // folder.
  const std::vector<std::string> settings{"$HOME/..",      root.string(),        root.string() + "/",
                                          "$HOME/up-link", "$HOME/Downloads/up", "$HOME/Downloads/up/home/.."};
  for (const std::string& setting : settings) {
    SCOPED_TRACE(setting);
    user_dirs(std::string("XDG_DOWNLOAD_DIR=\"").append(setting).append("\"\n"));
    EXPECT_EQ(download(), std::nullopt);
  }
}

// With XDG_CONFIG_HOME unset the settings are looked up in .config under HOME. Once it is set it
// decides alone: the valid file under HOME is still there, yet the download folder becomes
// nullopt.
TEST_F(Home, BaseDirsFromTheEnvironment) {
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  Paths paths{"", "/var/app/logs", ""};
  EXPECT_EQ(current_base_dirs(paths).download, real(home / "Downloads"));
  EXPECT_EQ(current_base_dirs(paths).app_log, "/var/app/logs");
  setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);  // no user-dirs.dirs there
  EXPECT_EQ(current_base_dirs(paths).download, std::nullopt);
  // Variables match by their whole name: $DOWNLOADS must not be taken for $DOWNLOAD with an "S"
  // behind it, and a name without a folder here, such as $HOME, gives nullopt.
  const BaseDirs d{"/d", "/l"};
  EXPECT_EQ(d.lookup("$DOWNLOAD"), "/d");
  EXPECT_EQ(d.lookup("$APPLOG"), "/l");
  EXPECT_EQ(d.lookup("$HOME"), std::nullopt);
  EXPECT_EQ(d.lookup("$DOWNLOADS"), std::nullopt);
}

TEST_F(Home, PathScopesCannotBeEscaped) {
  const CommandScope open_path{{json{{"path", "$DOWNLOAD/**"}}}, {}};
  const CommandScope read_file{{json{{"path", "$DOWNLOAD/**/*"}}, json{{"path", "$APPLOG/**/*"}}}, {}};
  // Passed as the global values beside open_path, to show that a URL value of "*" does not widen
  // what paths may be reached.
  const CommandScope global_urls{{json{{"url", "*"}}}, {}};
  struct Case {
    std::string path;
    bool open_path, read_file;
  };
  const std::string dl = (home / "Downloads").string();
  // Dot parts are refused even where they would stay inside, as in "/./top.txt", while repeated
  // slashes are accepted. A missing last name passes if its folder exists, so new-file.txt is
  // allowed and missing/x is not. The zero byte is added as a string of its own because a literal
  // would end there.
  const Case cases[] = {
      {dl + "/top.txt", true, true},
      {dl + "/a/b/report.txt", true, true},
      {dl + "/a", true, true},
      {dl + "//a///b/report.txt", true, true},
      {dl + "/new-file.txt", true, true},  // about to be created
      {dl, false, false},                  // the folder itself is not below it
      {dl + "/", false, false},
      {dl + "/../.ssh/id_rsa", false, false},
      {dl + "/a/../../.ssh/id_rsa", false, false},
      {dl + "/./top.txt", false, false},
      {dl + "/key-link", false, false},        // a link that points out
      {dl + "/ssh-dir/id_rsa", false, false},  // a folder link that points out
      {dl + "/report-link", true, true},       // a link that stays inside
      {dl + "/missing/x", false, false},
      {(home / ".ssh/id_rsa").string(), false, false},
      {(home / "notes.txt").string(), false, false},
      {home.string(), false, false},
      {(home / ".local/share/app/logs/hud.log").string(), false, true},
      {dl + "/top.txt" + std::string(1, '\0') + "/../../.ssh/id_rsa", false, false},
      {"", false, false},
  };
  const BaseDirs d = dirs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_in_scope({{&open_path}, &global_urls}, c.path, d).path.has_value(), c.open_path);
    EXPECT_EQ(path_in_scope({{&read_file}, nullptr}, c.path, d).path.has_value(), c.read_file);
  }
  // The answer is the real location, split at the folder that was checked.
  const PathCheck linked = path_in_scope({{&open_path}, nullptr}, dl + "/report-link", d);
  ASSERT_TRUE(linked.path);
  EXPECT_EQ(linked.path->folder, real(home / "Downloads"));
  // The link's own name is gone from the answer: report-link became a/b/report.txt, without a
  // leading slash, so it can be opened starting from the folder.
  EXPECT_EQ(linked.path->relative, "a/b/report.txt");
  // Relative paths start from the working directory.
  ASSERT_EQ(chdir((home / "Downloads/a").c_str()), 0);
  // From Downloads/a, "b/report.txt" means Downloads/a/b/report.txt, which is in scope. From the
  // home folder, "notes.txt" lands outside Downloads.
  EXPECT_TRUE(path_in_scope({{&open_path}, nullptr}, "b/report.txt", d).path);
  ASSERT_EQ(chdir(home.c_str()), 0);
  EXPECT_FALSE(path_in_scope({{&open_path}, nullptr}, "notes.txt", d).path);
}

TEST_F(Home, WithoutADownloadSettingTheScopeReachesNothing) {
  const CommandScope open_path{{json{{"path", "$DOWNLOAD/**"}}}, {}};
  for (const char* setting : {"", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "XDG_DOWNLOAD_DIR=\"/\"\n"}) {
    SCOPED_TRACE(setting);
    user_dirs(setting);
    const BaseDirs d = dirs();
    for (const fs::path& p : {home / ".ssh/id_rsa", home / "notes.txt", home / "Downloads/top.txt"})
      EXPECT_FALSE(path_in_scope({{&open_path}, nullptr}, p.string(), d).path) << p;
  }
}

TEST_F(Home, AllowAndDenyValuesOfTheirOwnKindOnly) {
  const std::string dl = (home / "Downloads").string();
  const CommandScope downloads_but_secret{{json{{"path", "$DOWNLOAD/**"}}},
                                          {json{{"path", "$DOWNLOAD/secret/**"}}, json{{"url", "https://*"}}}};
  // The second value would cover top.txt if it were read as a path, so the refusal shows that the
  // key decides, not the look of the value. paths_only tests the same the other way round.
  const CommandScope urls_only{{json{{"url", "*"}}, json{{"url", dl + "/**"}}}, {}};
  const CommandScope paths_only{{json{{"path", "$DOWNLOAD/**"}}, json{{"path", "*"}}}, {}};
  // A bare string, a number in place of a pattern, and "**" joined to other characters: none may
  // allow the file, and none may make the check throw.
  const CommandScope malformed{{json("$DOWNLOAD/**"), json{{"path", 7}}, json{{"path", "$DOWNLOAD/x**"}}}, {}};
  const BaseDirs d = dirs();
  EXPECT_TRUE(path_in_scope({{&downloads_but_secret}, nullptr}, dl + "/top.txt", d).path);
  EXPECT_FALSE(path_in_scope({{&downloads_but_secret}, nullptr}, dl + "/secret/plan.txt", d).path);
  EXPECT_FALSE(path_in_scope({{&urls_only}, nullptr}, dl + "/top.txt", d).path);
  EXPECT_FALSE(url_in_scope({{&paths_only}, nullptr}, "file://" + dl + "/top.txt"));
  EXPECT_FALSE(url_in_scope({{&paths_only}, nullptr}, dl + "/top.txt"));
  EXPECT_FALSE(path_in_scope({{&malformed}, nullptr}, dl + "/top.txt", d).path);
  // With no values at all the answer is no, for paths and URLs alike.
  EXPECT_FALSE(path_in_scope({}, dl + "/top.txt", d).path);
  EXPECT_FALSE(url_in_scope({}, "https://example.test/"));
}

TEST(UrlScope, AllowedWhenAnAllowValueMatchesAndNoDenyValueDoes) {
  const CommandScope key{
      {json{{"url", "https://book.example/quenzar-sales"}}, json{{"url", "ms-settings:privacy-notifications"}},
       json{{"url", "x:pane.extension?id=com.quenzar.desktop"}}},
      {}};
  const CommandScope global{
      {json{{"url", "mailto:*"}}, json{{"url", "tel:*"}}, json{{"url", "http://*"}}, json{{"url", "https://*"}}},
      {json{{"url", "https://blocked.example/*"}}}};
  const ScopeValues both{{&key}, &global};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://any.example/page?q=1", true},
      {"http://any.example/", true},
      {"mailto:someone@example.test", true},
      {"tel:+4912345", true},
      {"ms-settings:privacy-notifications", true},
      {"ms-settings:display", false},
      {"x:pane.extension?id=com.quenzar.desktop", true},
      {"x:pane.extension?id=com.other", false},
      {"https://blocked.example/a", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_in_scope(both, c.url), c.allowed) << c.url;
  // Without the global values only the command scope's own values reach anything.
  EXPECT_FALSE(url_in_scope({{&key}, nullptr}, "https://any.example/"));
  EXPECT_TRUE(url_in_scope({{&key}, nullptr}, "https://book.example/quenzar-sales"));
  // A value without a star matches the whole address only, not what lies below it.
  EXPECT_FALSE(url_in_scope({{&key}, nullptr}, "https://book.example/quenzar-sales/x"));
}

// Takes over the descriptor and closes it. A failed open, -1, makes the first read fail and gives
// an empty string, so the caller's comparison with the expected text fails instead of the test
// crashing.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// A path checked a moment ago is changed before it is opened: the open must not follow.
TEST_F(Home, OpeningBeneathTheCheckedFolderRefusesLaterLinks) {
  using Open = int (*)(const ScopedPath&, int, mode_t);
  // Both ways of opening go through the same steps and must give the same results, so a difference
  // between them shows up under the method's name.
  const std::pair<const char*, Open> methods[] = {{"openat2", open_beneath}, {"walking", open_beneath_walking}};
  const CommandScope scope{{json{{"path", "$DOWNLOAD/**"}}}, {}};
  for (const auto& [name, open] : methods) {
    SCOPED_TRACE(name);
    // The first round leaves its links and moved folders behind. The new tree has a new name, so
    // dirs() and the paths must be taken again after SetUp.
    if (open != methods[0].second) {  // a fresh tree for each method
      TearDown();
      SetUp();
    }
    const BaseDirs d = dirs();
    const std::string dl = (home / "Downloads").string();
    // Both answers are taken before the tree changes and used again afterwards, which is the gap
    // between check and open that the test is about.
    const auto nested = path_in_scope({{&scope}, nullptr}, dl + "/a/b/report.txt", d);
    const auto top = path_in_scope({{&scope}, nullptr}, dl + "/top.txt", d);
    ASSERT_TRUE(nested.path && top.path);
    EXPECT_EQ(read_all(open(*nested.path, O_RDONLY, 0)), "report");

    // A folder on the way replaced by a link out; the file itself replaced by a link out.
    fs::rename(home / "Downloads/a", home / "Downloads/a-moved");
    fs::create_directories(home / ".ssh/b");
    // Gives the old relative path a real file behind the new link: a/b/report.txt would now open
    // "stolen" if the link were followed. Without it the open could fail merely because nothing is
    // there.
    write(home / ".ssh/b/report.txt", "stolen");
    fs::create_symlink(home / ".ssh", home / "Downloads/a");
    fs::remove(home / "Downloads/top.txt");
    fs::create_symlink(home / ".ssh/id_rsa", home / "Downloads/top.txt");
    EXPECT_EQ(open(*nested.path, O_RDONLY, 0), -1);
    EXPECT_EQ(open(*top.path, O_RDONLY, 0), -1);
    // Opening only the name (O_PATH, as a look-up or a hand-over does) refuses the link as well,
    // also one that leads nowhere yet.
    for (int flags : {O_PATH, O_PATH | O_NOFOLLOW}) {
      // Cleared so that ELOOP can only come from this call. A plain open with O_PATH | O_NOFOLLOW
      // would return a descriptor for the link itself, so the refusal has to be made on purpose.
      errno = 0;
      EXPECT_EQ(open(*top.path, flags, 0), -1) << flags;
      EXPECT_EQ(errno, ELOOP);
    }
    fs::create_symlink(home / ".ssh/not-yet", home / "Downloads/dangling");
    const auto dangling = path_in_scope({{&scope}, nullptr}, dl + "/dangling", d);
    ASSERT_TRUE(dangling.path) << "a name that resolves to nothing passes the check; the open must refuse it";
    EXPECT_EQ(open(*dangling.path, O_PATH, 0), -1);

    // Creating a new file works beneath the folder and nowhere else.
    const auto fresh = path_in_scope({{&scope}, nullptr}, dl + "/fresh.txt", d);
    ASSERT_TRUE(fresh.path);
    const int fd = open(*fresh.path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(fs::exists(home / "Downloads/fresh.txt"));
    // Built by hand to skip the scope check. notes.txt does exist one level up, so -1 means that
    // the open itself refuses to climb out of the folder.
    EXPECT_EQ(open(ScopedPath{dl, "../notes.txt"}, O_RDONLY, 0), -1);
  }
}

TEST_F(Home, StoreNamesAndResourcePathsStayInTheirFolders) {
  const std::string data = (home / ".local/share/app").string();
  struct StoreCase {
    std::string name;
    bool ok;
  };
  // A store name is a single file name: a leading dot is fine, but separators, "." and ".." are
  // not. The length 3 keeps the zero byte and the "b" after it in the string.
  const StoreCase stores[] = {
      {"settings.json", true}, {".hidden.json", true}, {"a/b.json", false}, {"../x.json", false},
      {"..", false},           {".", false},           {"", false},         {std::string("a\0b", 3), false},
      {"/etc/passwd", false},
  };
  for (const StoreCase& c : stores) {
    const PathCheck check = store_file(c.name, data);
    EXPECT_EQ(check.path.has_value(), c.ok) << c.name;
    if (check.path) {
      // SetUp makes no stores folder, so a good name is accepted before its file exists.
      EXPECT_EQ(check.path->full(), data + "/stores/" + c.name);
    } else {
      EXPECT_FALSE(check.reason.empty());
    }
  }

  const fs::path res = root / "resources";
  write(res / "icons/32x32.png", "png");
  fs::create_symlink(home / ".ssh/id_rsa", res / "icons/key.png");
  struct ResourceCase {
    std::string path;
    bool ok;
  };
  // An absolute path is accepted when it lies in the resource folder. "icons/../icons/32x32.png"
  // is refused although it would end inside, and key.png because its link leads out.
  const ResourceCase resources[] = {
      {"icons/32x32.png", true},      {(res / "icons/32x32.png").string(), true}, {"icons/../icons/32x32.png", false},
      {"../home/.ssh/id_rsa", false}, {(home / ".ssh/id_rsa").string(), false},   {"icons/key.png", false},
      {"/etc/passwd", false},
  };
  for (const ResourceCase& c : resources) {
    const PathCheck check = resource_file(c.path, res.string());
    EXPECT_EQ(check.path.has_value(), c.ok) << c.path;
    if (check.path) {
      // Reads the file through the returned path, which shows that its folder and relative part
      // fit together for an open.
      EXPECT_EQ(read_all(open_beneath(*check.path, O_RDONLY)), "png");
    }
  }
}

}  // namespace
}  // namespace quenzar::fw
