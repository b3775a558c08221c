// The path and os modules through the real bridge: the base folders, path arithmetic with its
// argument errors, and the system facts a page may ask for (and those it may not).
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include <gtest/gtest.h>

namespace quenzar::fw::testing {
namespace {

// Both tests send rows of window, command, arguments and expected answer through run_table, so the
// window that asks matters as much as the arguments. The expected folders are built from HOME and
// XDG_DATA_HOME, and both must be set, since a std::string made from a null getenv result is
// undefined.
TEST(PathModule, FoldersAndArithmetic) {
  const std::string home = getenv("HOME");
  // Paths are worked out as text: /a, b and ../c join to /a/b/../c, where ".." cancels b and
  // leaves /a/c. The ext "pdf" is given without its dot, yet the dot goes too, and extname takes
  // only the last suffix.
  run_table({
      {"main", "path|resolve_directory", {{"directory", "Download"}}, ok(home + "/Downloads")},
      {"hud",
       "path|resolve_directory",
       {{"directory", "AppLog"}, {"path", "a/../hud.log"}},
       ok(std::string(getenv("XDG_DATA_HOME")) + "/com.quenzar.modules-probe/logs/hud.log")},
      {"main", "path|resolve_directory", {{"directory", "Downloads"}}, err("unknown base folder: Downloads")},
      {"main",
       "path|resolve_directory",
       {{"directory", "Home"}, {"path", "/etc"}},
       err("argument path must be relative")},
      {"main", "path|join", {{"paths", {"/a", "b", "../c"}}}, ok("/a/c")},
      {"main", "path|join", {{"paths", "/a"}}, err("argument paths must be a list of strings")},
      {"pill", "path|basename", {{"path", "/x/report.pdf"}, {"ext", "pdf"}}, ok("report")},
      {"main", "path|dirname", {{"path", "/"}}, err("has no parent folder")},
      {"main", "path|extname", {{"path", "/x/archive.tar.gz"}}, ok("gz")},
      {"main", "path|is_absolute", {{"path", "rel/x"}}, ok(false)},
      {"main", "path|normalize", {{"path", "/a/./b//../c"}}, ok("/a/c")},
      {"main", "path|resolve", {{"paths", {"/tmp", "x"}}}, ok("/tmp/x")},
  });
}

// The hud may ask for the locale but not the platform, so leave is per command and window;
// hostname is refused even to main. Arch and version differ between machines, so only their type
// is checked.
TEST(OsModule, SystemFacts) {
  run_table({
      {"main", "os|platform", {}, ok("linux")},
      {"main", "os|family", {}, ok("unix")},
      {"main", "os|os_type", {}, ok("linux")},
      {"main", "os|exe_extension", {}, ok("")},
      {"main", "os|arch", {}, ok("<string>")},
      {"main", "os|version", {}, ok("<string>")},
      {"hud", "os|locale", {}, ok("pt-BR")},
      {"hud", "os|platform", {}, refused("plugin:os|platform")},
      {"main", "os|hostname", {}, refused("plugin:os|hostname")},
  });
}

}  // namespace
}  // namespace quenzar::fw::testing
