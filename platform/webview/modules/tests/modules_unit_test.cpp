// The modules' pure parts: path arithmetic, window bounds, OS information, accelerators, base
// folders and store files.
#include "platform/webview/modules/base_dirs.hpp"
#include "platform/webview/modules/menu_model.hpp"
#include "platform/webview/modules/os_info.hpp"
#include "platform/webview/modules/path_text.hpp"
#include "platform/webview/modules/store_file.hpp"
#include "platform/webview/modules/window_bounds.hpp"

#include "platform/base/unique_fd.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace quenzar::fw::modules {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Each row sends one spelling through all four functions, and nullopt marks a part the path does
// not have. "a//b/./c/" loses its doubled slash, dot and trailing slash, so its last name is "c".
// "/a/../../b" shows that ".." at the root stays at the root. A leading dot (".profile") or a
// final one ("name.") starts no extension.
TEST(PathText, Arithmetic) {
  struct Case {
    std::string path;
    std::string normal;
    std::optional<std::string> dir, base, ext;
  } cases[] = {
      {"/a/b/c.txt", "/a/b/c.txt", "/a/b", "c.txt", "txt"},
      {"a//b/./c/", "a/b/c", "a/b", "c", std::nullopt},
      {"/a/../../b", "/b", "/", "b", std::nullopt},
      {"../x/..", "..", ".", "..", std::nullopt},
      {"", ".", ".", std::nullopt, std::nullopt},
      {"/", "/", std::nullopt, std::nullopt, std::nullopt},
      {"/home/u/.profile", "/home/u/.profile", "/home/u", ".profile", std::nullopt},
      {"archive.tar.gz", "archive.tar.gz", ".", "archive.tar.gz", "gz"},
      {"name.", "name.", ".", "name.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_path(c.path), c.normal) << c.path;
    EXPECT_EQ(path_dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(path_basename(c.path), c.base) << c.path;
    EXPECT_EQ(path_extname(c.path), c.ext) << c.path;
  }
  EXPECT_EQ(path_basename("/a/report.pdf", ".pdf"), "report");
  EXPECT_EQ(path_basename("/a/.pdf", ".pdf"), ".pdf");  // a name is never cut down to nothing
  // Joining treats a later absolute piece as one more part, so "/d" lands below "/a/c" instead of
  // starting over, and "../c" cancels the "b" before it.
  EXPECT_EQ(join_paths({"/a", "b/", "", "../c", "/d"}), "/a/c/d");
  EXPECT_EQ(join_paths({}), ".");
  // Resolving differs from joining: an absolute piece discards whatever came before it. "/b" drops
  // both "a" and the working folder, then "c" and "../d" leave "/b/d". With relative pieces alone,
  // the working folder goes in front.
  EXPECT_EQ(resolve_paths({"a", "/b", "c", "../d"}, "/cwd"), "/b/d");
  EXPECT_EQ(resolve_paths({"a", "b"}, "/cwd"), "/cwd/a/b");
  EXPECT_EQ(resolve_paths({}, "/cwd"), "/cwd");
}

// Positions are judged against each monitor in turn and sizes against a fixed range. Both checks
// return a problem text, or nothing when the value is allowed, hence the negated has_value()
// below.
TEST(WindowBounds, SizesAndPositions) {
  // The second monitor stands right of the first and 200 higher, covering x 1920 to 3200 and y
  // -200 to 824. A 400 by 300 window may go as far as touching an edge: x = -400 puts its right
  // side at 0 and passes, x = -401 does not. The gap row reaches down to y = -150, which is inside
  // the box around both monitors yet on neither, so a check against that box would wrongly pass
  // it.
  const std::vector<Rect> screens{{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}};
  const Rect window{0, 0, 400, 300};
  struct Case {
    double x, y;
    bool allowed;
  } positions[] =
      {
          {0, 0, true},      {3200, 824, true},  {-400, -300, true}, {1520, -500, true},
          {-401, 0, false},  {3201, 0, false},   {0, -301, false},   {0, 1081, false},
          {1e300, 0, false}, {100, -450, false},  // above the first monitor, left of the second: a gap, not a screen
      };
  for (const auto& p : positions)
    EXPECT_EQ(!check_window_position(p.x, p.y, window, screens).has_value(), p.allowed) << p.x << "," << p.y;
  EXPECT_FALSE(check_window_position(1e6, 1e6, window, {}).has_value()) << "no monitors, nothing to hold it to";
  // NaN compares false with every number, so a check made of "too small" and "too large" tests
  // would let it through. It has to be refused even when there are no monitors to compare with.
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(check_window_position(nan, 0, window, {}).has_value());

  // Both ends of the range, 1 and 16384, are allowed for width and height alike, and one bad side
  // is enough to refuse the size.
  struct Size {
    double w, h;
    bool allowed;
  } sizes[] = {{1, 1, true},       {16384, 16384, true}, {0, 10, false},
               {10, 16385, false}, {-5, 10, false},      {nan, 10, false}};
  for (const auto& s : sizes) EXPECT_EQ(!check_window_size(s.w, s.h).has_value(), s.allowed) << s.w << "x" << s.h;
  // The message names the side that failed, with its value as a whole number and the allowed
  // range.
  EXPECT_EQ(*check_window_size(10, 20000), "height out of range: 20000 (allowed 1 to 16384)");
}

// A locale name becomes a language tag by dropping the codeset and modifier and turning "_" into
// "-". "C" and "POSIX" name no language and give nothing, with or without a codeset. Wrong letter
// case ("EN_us") and stray characters refuse the whole name; nothing is repaired or cut off.
TEST(OsInfo, LocalesVersionsAndMachines) {
  const std::pair<std::string, std::optional<std::string>> locales[] = {
      {"en_US.UTF-8", "en-US"},       {"de_DE@euro", "de-DE"},       {"fr", "fr"},
      {"sr_RS.UTF-8@latin", "sr-RS"}, {"es_419.UTF-8", "es-419"},    {"C", std::nullopt},
      {"POSIX", std::nullopt},        {"C.UTF-8", std::nullopt},     {"", std::nullopt},
      {"EN_us", std::nullopt},        {"en_US;rm -rf", std::nullopt}};
  for (const auto& [name, tag] : locales) EXPECT_EQ(locale_tag(name), tag) << name;

  ScopedEnv env;
  env.set("LC_ALL", "");
  // LC_MESSAGES outranks LANG while it is set, giving "pt-BR". Once it is removed below, LANG
  // decides and the answer becomes "en-GB".
  env.set("LC_MESSAGES", "pt_BR.UTF-8");
  env.set("LANG", "en_GB.UTF-8");
  EXPECT_EQ(environment_locale(), "pt-BR");
  env.set("LC_MESSAGES", std::nullopt);
  EXPECT_EQ(environment_locale(), "en-GB");

  // The value is read with or without quotes, and a carriage return at the line's end is not part
  // of it. A system without VERSION_ID has no version: BUILD_ID does not stand in for it.
  EXPECT_EQ(os_release_version("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
  EXPECT_EQ(os_release_version("ID=fedora\nVERSION_ID=40\r\n"), "40");
  EXPECT_EQ(os_release_version("ID=arch\nBUILD_ID=rolling\n"), std::nullopt);
  EXPECT_EQ(arch_name("i686"), "x86");
  EXPECT_EQ(arch_name("armv7l"), "arm");
  EXPECT_EQ(arch_name("x86_64"), "x86_64");
}

// Modifier and key names are matched without regard to case, and the result uses GTK's own key
// names. In "Ctrl++" the last plus is the key itself, while "Ctrl+" has no key and is refused.
// Exactly one key is needed: modifiers alone, two keys, an unknown modifier or a function key past
// the known ones give nothing.
TEST(MenuAccelerators, PageSpellingToGtk) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"CmdOrCtrl+Shift+N", "<Control><Shift>n"},
      {"Alt+F4", "<Alt>F4"},
      {"Ctrl++", "<Control>plus"},
      {"Super+Space", "<Super>space"},
      {"Escape", "Escape"},
      {"ctrl+pagedown", "<Control>Page_Down"},
      {"Ctrl+Shift", std::nullopt},
      {"Ctrl+N+M", std::nullopt},
      {"Hyper+N", std::nullopt},
      {"", std::nullopt},
      {"F25", std::nullopt},
      {"Ctrl+", std::nullopt},
  };
  for (const auto& [page, gtk] : cases) EXPECT_EQ(gtk_accelerator(page), gtk) << page;
}

TEST(BaseFolders, FromTheUsersSettings) {
  TempDir dir;
  // This folder is never created, so the expected paths must come from the settings and defaults,
  // not from looking at which folders exist.
  const fs::path home = dir.path / "home";
  ScopedEnv env;
  env.set("HOME", home.string());
  // An absolute setting is used as it stands, both to find user-dirs.dirs and as the parent of the
  // AppConfig folder.
  env.set("XDG_CONFIG_HOME", (dir.path / "cfg").string());
  env.set("XDG_DATA_HOME", std::nullopt);
  // A relative value counts as no value, so Cache falls back to .cache under the home folder.
  env.set("XDG_CACHE_HOME", "relative/is/ignored");
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  // "$HOME" inside a value is expanded. Desktop is left out of this file and still gets a default
  // under the home folder, whereas Document, also left out, is an error further down.
  test::write_file(dir.path / "cfg/user-dirs.dirs",
                   "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_MUSIC_DIR=\"/srv/music\"\n");
  const Paths paths{"/data/app", "/data/app/logs", "/opt/app"};
  const std::pair<std::string, std::string> found[] = {{"Download", home.string() + "/Fetched"},
                                                       {"Audio", "/srv/music"},
                                                       {"Desktop", home.string() + "/Desktop"},
                                                       {"Data", home.string() + "/.local/share"},
                                                       {"Cache", home.string() + "/.cache"},
                                                       {"AppConfig", (dir.path / "cfg/com.example.app").string()},
                                                       {"AppLog", "/data/app/logs"},
                                                       {"Resource", "/opt/app"},
                                                       {"Home", home.string()}};
  for (const auto& [name, path] : found) EXPECT_EQ(base_directory(name, paths, "com.example.app"), path) << name;
  // The first element is written out as a std::pair because the type of the whole list is deduced
  // from it; the plain braces after it could not supply one. "Downloads" is here because the names
  // must match exactly: "Download" is known, the plural is not.
  for (const auto& [name, problem] : {std::pair{"Document", "XDG_DOCUMENTS_DIR"},
                                      {"Runtime", "XDG_RUNTIME_DIR"},
                                      {"Downloads", "unknown base folder"}}) {
    try {
      base_directory(name, paths, "com.example.app");
      // Reached only if no exception was thrown. It records the failure and lets the loop go on to
      // the next name.
      ADD_FAILURE() << name << " answered";
    } catch (const Failure& f) {
      EXPECT_NE(std::string(f.what()).find(problem), std::string::npos) << f.what();
    }
  }
}

// Returns the text of the Failure that f throws, or an empty string if it throws none. Searching
// that empty string for an expected message finds nothing, so a call that wrongly succeeds fails
// the test too. Other exceptions pass through.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e.what();
  }
  return {};
}

// The data folder as the program holds it: open, its stores reached through the descriptor.
struct DataFolder {
  // Must stay above fd: members are initialised in the order they are declared, and fd opens this
  // path. They are destroyed in reverse, so the descriptor closes before the folder goes.
  TempDir dir;
  base::Fd fd{::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Only builds the path. Nothing is created on disk, so a test can still decide what stands at
  // "stores" before the first read or write.
  ScopedPath store(const std::string& name) const { return ScopedPath{(dir.path / "stores").string(), name}; }
};

TEST(StoreFiles, ReplacedWholeAndReadBackWithoutFollowingLinks) {
  DataFolder data;
  const fs::path& dir = data.dir.path;
  const ScopedPath file = data.store("prefs.json");
  EXPECT_EQ(read_store_file(data.fd.fd, file), std::nullopt) << "no folder yet: an empty store";
  // The first write also creates the stores folder, whose mode is checked below. The mask 0777
  // leaves the permission bits and drops the file type.
  write_store_file(data.fd.fd, file, json{{"a", 1}, {"nested", {{"b", "ü"}}}});
  EXPECT_EQ(read_store_file(data.fd.fd, file), (json{{"a", 1}, {"nested", {{"b", "ü"}}}}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "stores").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the stores folder is private";
  ASSERT_EQ(::stat((dir / "stores/prefs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write_store_file(data.fd.fd, file, json{{"a", 2}});
  EXPECT_EQ(read_store_file(data.fd.fd, file), (json{{"a", 2}}));
  // Counts the entries in the folder: a temporary file left behind by either write would make it
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "stores"), fs::directory_iterator()), 1)
      << "nothing is left beside the store";

  // A link planted under the store's name is neither read nor written through.
  test::write_file(dir / "secret.json", "{\"token\": \"x\"}");
  // The name has to be free first, as create_symlink fails on one that exists.
  fs::remove(dir / "stores/prefs.json");
  fs::create_symlink(dir / "secret.json", dir / "stores/prefs.json");
  EXPECT_NE(failure_of([&] { (void)read_store_file(data.fd.fd, file); }), "");
  write_store_file(data.fd.fd, file, json{{"a", 3}});
  EXPECT_EQ(test::read_file(dir / "secret.json"), "{\"token\": \"x\"}");
  EXPECT_FALSE(fs::is_symlink(dir / "stores/prefs.json")) << "the link itself was replaced";

  // These texts are written straight to the file, past the store's writer, which takes JSON values
  // and not text. A repeated key is an error, so neither of its two values silently wins.
  for (const auto& [text, problem] : {std::pair{"[1, 2]", "does not hold a JSON object"},
                                      {"{\"a\": 1, \"a\": 2}", "duplicate field"},
                                      {"{\"a\": ", "is not valid JSON"}}) {
    test::write_file(dir / "stores/prefs.json", text);
    EXPECT_NE(failure_of([&] { (void)read_store_file(data.fd.fd, file); }).find(problem), std::string::npos) << text;
  }
}

// What no reader could take is refused at once and the file left as it is: a text nested deeper
// than a call's body may be (the library copies and writes values out recursively), and what is no
// regular file (a FIFO would hold the thread until a writer came; a device would never end).
TEST(StoreFiles, WhatNoReaderCouldTakeIsRefusedAndLeftAsItIs) {
  DataFolder data;
  const fs::path stores = data.dir.path / "stores";
  fs::create_directories(stores);
  // The object is the first level and the arrays supply the rest: nested(3) gives {"k": [[]]}. The
  // depth must be at least 1, since depth - 1 is unsigned and would wrap around at 0.
  const auto nested = [](std::size_t depth) {
    return "{\"k\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // 512 levels is the last depth accepted; the first case below, with 513, is the first refused.
  test::write_file(stores / "deepest.json", nested(512));
  const auto deepest = read_store_file(data.fd.fd, data.store("deepest.json"));
  EXPECT_TRUE(deepest && deepest->contains("k")) << "as deep as a call's body may be: read";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* problem;
  } cases[] = {
      {"one level too deep", [&](const fs::path& p) { test::write_file(p, nested(513)); },
       "nests deeper than 512 levels"},
      {"100,000 levels deep", [&](const fs::path& p) { test::write_file(p, nested(100000)); },
       "nests deeper than 512 levels"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is a FIFO, not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "it is a folder, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = stores / (std::string(c.name) + ".json");
    // The ASSERT in the FIFO case returns from its lambda only, so the loop body carries on even
    // if mkfifo failed.
    c.make(path);
    // Only a regular file is read for the later comparison: opening the FIFO here would block the
    // test itself. For the others the text stays empty and the comparison is skipped.
    const std::string before = fs::is_regular_file(fs::symlink_status(path)) ? test::read_file(path) : "";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NE(
        failure_of([&] { (void)read_store_file(data.fd.fd, data.store(path.filename().string())); }).find(c.problem),
        std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "it waited";
    if (!before.empty()) {
      EXPECT_EQ(test::read_file(path), before) << "the file was changed";
    }
  }
}

// The stores folder is the data folder's own: a link planted in its place (by whoever could write
// to the data folder) is neither read through nor written through, and says so.
TEST(StoreFiles, AStoresFolderThatIsALinkIsNotUsed) {
  DataFolder data;
  const fs::path elsewhere = data.dir.path / "elsewhere";
  fs::create_directories(elsewhere);
  test::write_file(elsewhere / "prefs.json", R"({"theirs":true})");
  // The link is in place before the first store call, so reading and writing both meet it, and
  // both must refuse with the same message.
  fs::create_directory_symlink(elsewhere, data.dir.path / "stores");
  const ScopedPath file = data.store("prefs.json");
  EXPECT_NE(failure_of([&] { (void)read_store_file(data.fd.fd, file); }).find("is not a folder of its own"),
            std::string::npos);
  EXPECT_NE(failure_of([&] {
              write_store_file(data.fd.fd, file, json{{"ours", true}});
            }).find("is not a folder of its own"),
            std::string::npos);
  EXPECT_EQ(test::read_file(elsewhere / "prefs.json"), R"({"theirs":true})");
}

// A store an earlier version kept beside the program's own files moves into the stores folder when
// it is first read; the program's dot files, its other files (a marker holding a path), links and
// names a newer store already holds stay put.
TEST(StoreFiles, AStoreLeftAboveTheStoresFolderMovesInOnce) {
  // The files are laid out first, one for each rule, and then read through the store functions. A
  // file that must stay put reads as nullopt, as if no store existed, and is still found in its
  // old place afterwards.
  DataFolder data;
  const fs::path above = data.dir.path;
  const int fd = data.fd.fd;
  test::write_file(above / "capture-form.json", R"({"language":"de"})");
  test::write_file(above / ".window-state.json", R"({"main":{"width":900}})");
  test::write_file(above / "elsewhere.json.kept", R"({"token":"x"})");
  fs::create_symlink(above / "elsewhere.json.kept", above / "linked.json");
  test::write_file(above / "both.json", R"({"old":true})");
  test::write_file(above / "appimage-deep-link-registered", "/opt/Quenzar.AppImage\n");

  EXPECT_EQ(read_store_file(fd, data.store("capture-form.json")), (json{{"language", "de"}}));
  EXPECT_FALSE(fs::exists(above / "capture-form.json")) << "moved, not copied";
  // The second read no longer has an old file to move, so it shows that the store now lives in the
  // stores folder.
  EXPECT_EQ(read_store_file(fd, data.store("capture-form.json")), (json{{"language", "de"}}));
  struct stat st {};
  // Here a read created the stores folder, not a write, and it gets the same private mode.
  ASSERT_EQ(::stat((above / "stores").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(read_store_file(fd, data.store(".window-state.json")), std::nullopt);
  EXPECT_TRUE(fs::exists(above / ".window-state.json"));
  EXPECT_EQ(read_store_file(fd, data.store("linked.json")), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(above / "linked.json"));
  EXPECT_EQ(read_store_file(fd, data.store("appimage-deep-link-registered")), std::nullopt);
  EXPECT_EQ(test::read_file(above / "appimage-deep-link-registered"), "/opt/Quenzar.AppImage\n");

  // Writing first means a newer store already holds the name when it is read. The new value comes
  // back alone, without the old field merged in, and the old file remains.
  write_store_file(fd, data.store("both.json"), json{{"new", true}});
  EXPECT_EQ(read_store_file(fd, data.store("both.json")), (json{{"new", true}}));
  EXPECT_TRUE(fs::exists(above / "both.json"));
}

}  // namespace
}  // namespace quenzar::fw::modules
