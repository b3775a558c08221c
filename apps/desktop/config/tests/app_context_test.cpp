// The built application context as a table of expected values: windows, security policy, module
// settings, identity, icon, scope caches and the framework settings; the version and URL parsers.
#include "apps/desktop/config/app_settings.hpp"
#include "apps/desktop/config/build_app_context.hpp"
#include "apps/desktop/config/deployment.hpp"
#include "apps/desktop/config/embedded_web_assets.hpp"
#include "apps/desktop/config/queries.hpp"

#include "apps/desktop/config/tests/built_context.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace quenzar::config;
namespace fw = quenzar::fw;

// Checks the built application context, and the settings made from it, against values written out
// here. The tests read one context through context(); where a test needs a second or a changed
// one, it builds its own with build_app_context. Windows and parser cases sit in tables that are
// compared row by row. ASSERT stops a test where later lines would index or dereference something
// that is missing.
const AppContext& context() { return test_support::built_context(); }

// Keeps empty pieces: "a; " split at "; " gives "a" and "". The separator must not be empty, or
// start would never move on.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + sep.size();
  }
}

TEST(AppContext, FourWindowsInCreationOrder) {
  // An optional left empty means that the window must have no such limit or, for the title, that
  // none was set.
  struct Expected {
    const char* label;
    const char* url;
    std::optional<std::string> title;
    double width, height;
    std::optional<double> min_w, min_h, max_w, max_h;
    bool centered, visible, focused, resizable, decorations, transparent, on_top, skip_taskbar, shadow;
  };
  // clang-format off
  const Expected expected[] = {
      {"hud", "/?window=hud", std::nullopt, 420, 540, 420, 480, 540, 720,
       false, false, false, true, false, true, true, true, false},
      {"pill", "/?window=pill", std::nullopt, 52, 92, {}, {}, {}, {},
       false, false, false, false, false, true, true, true, false},
      {"notification", "/?window=notification", std::nullopt, 420, 320, {}, {}, {}, {},
       false, false, false, false, false, true, true, true, false},
      {"main", "index.html", "Quenzar", 1280, 832, 960, 640, {}, {},
       true, true, true, true, true, false, false, false, true},
  };
  // clang-format on
  const auto& windows = context().config.windows;
  ASSERT_EQ(windows.size(), std::size(expected));
  // Rows and windows are paired by position, so a changed creation order fails here even if the
  // windows themselves are right.
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const fw::WindowDefinition& w = windows[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.label);
    EXPECT_EQ(w.label, e.label);
    EXPECT_EQ(w.url, e.url);
    EXPECT_EQ(w.title, e.title);
    EXPECT_EQ(w.width, e.width);
    EXPECT_EQ(w.height, e.height);
    EXPECT_EQ(w.min_width, e.min_w);
    EXPECT_EQ(w.min_height, e.min_h);
    EXPECT_EQ(w.max_width, e.max_w);
    EXPECT_EQ(w.max_height, e.max_h);
    // No window has a fixed position: main is centered, and the overlays are placed by the program
    // later.
    EXPECT_FALSE(w.x.has_value() || w.y.has_value());
    EXPECT_EQ(w.centered, e.centered);
    EXPECT_EQ(w.visible, e.visible);
    EXPECT_EQ(w.focused, e.focused);
    EXPECT_EQ(w.resizable, e.resizable);
    EXPECT_EQ(w.decorations, e.decorations);
    EXPECT_EQ(w.transparent, e.transparent);
    EXPECT_EQ(w.always_on_top, e.on_top);
    EXPECT_EQ(w.skip_taskbar, e.skip_taskbar);
    EXPECT_EQ(w.shadow, e.shadow);
    // The same for all four.
    EXPECT_TRUE(w.create_at_start && w.focusable && w.maximizable && w.minimizable && w.closable);
    EXPECT_TRUE(w.drag_drop_enabled);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.always_below || w.visible_on_all_workspaces || w.content_protected);
    EXPECT_FALSE(w.theme || w.background_color || w.parent);
  }
}

TEST(AppContext, PolicyHasElevenDirectivesInOrder) {
  const auto& csp = context().config.security.csp;
  ASSERT_TRUE(csp.has_value());
  // A trailing semicolon or an empty directive would upset the split at "; " below.
  EXPECT_NE(csp->back(), ';');
  EXPECT_EQ(csp->find(";;"), std::string::npos);
  const auto directives = split(*csp, "; ");
  const std::vector<std::string> names = {"default-src", "script-src", "style-src",  "connect-src",
                                          "img-src",     "media-src",  "font-src",   "frame-src",
                                          "object-src",  "base-uri",   "form-action"};
  // Runs parallel to names: connect-src, for example, has 19 sources.
  const std::vector<std::size_t> source_counts = {1, 2, 2, 19, 4, 2, 2, 6, 1, 1, 1};
  ASSERT_EQ(directives.size(), names.size()) << *csp;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    const auto words = split(directives[i], " ");
    EXPECT_EQ(words[0], names[i]);
    // The first word is the directive's name, so it is not counted as a source.
    EXPECT_EQ(words.size() - 1, source_counts[i]) << directives[i];
    // Indexes 8 and 10 are object-src and form-action, which allow nothing; the others start with
    // 'self'.
    EXPECT_EQ(words[1], i == 8 || i == 10 ? "'none'" : "'self'") << directives[i];
    // Role sources are scheme://host with no path or port.
    static const std::regex role(R"(^(https|wss)://(\*\.)?[A-Za-z0-9.-]+$)");
    for (std::size_t j = 1; j < words.size(); ++j) {
      // Keywords, ipc: and the plain http and ws loopback addresses are left out, since several of
      // them carry ports that the pattern rejects.
      if (words[j].starts_with("https://") || words[j].starts_with("wss://")) {
        EXPECT_TRUE(std::regex_match(words[j], role)) << words[j];
      }
    }
  }
  const auto connect = split(directives[3], " ");
  // Skips the directive name and takes words 1 to 10; the end at 11 is exclusive.
  const std::vector<std::string> loopback(connect.begin() + 1, connect.begin() + 11);
  EXPECT_EQ(loopback, (std::vector<std::string>{"'self'", "ipc:", "http://localhost:1420", "ws://localhost:1420",
                                                "ws://127.0.0.1:8769", "ws://127.0.0.1:8779", "http://localhost:*",
                                                "http://127.0.0.1:*", "ws://localhost:*", "ws://127.0.0.1:*"}));
  // Words are counted from the name at 0, so 11 and 13 are the first and third sources after the
  // loopback group.
  EXPECT_EQ(connect[11], "https://" + std::string(deployment::kApiHost));
  EXPECT_EQ(connect[13], "wss://" + std::string(deployment::kApiHost));
  // Directive 4 is img-src, and word 3 is its third source of four.
  EXPECT_EQ(split(directives[4], " ")[3], "https://*." + std::string(deployment::kPaymentDomain));
  EXPECT_FALSE(context().config.security.csp_exempt_from_additions);
  EXPECT_TRUE(context().config.security.extra_headers.empty());
}

TEST(AppContext, ModuleSettingsForDeepLinkAndUpdaterOnly) {
  const auto& settings = context().config.module_settings;
  // An exact count, so settings added for a further module fail until they are listed here.
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings.at("deep-link"), json::parse(R"({"desktop":{"schemes":["quenzar"]}})"));
  const json& updater = settings.at("updater");
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.size(), 2u);
  ASSERT_TRUE(updater["endpoints"].is_array());
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_EQ(updater["endpoints"][0], "https://" + std::string(deployment::kContentHost) + "/desktop/latest.json");
  const std::string key = updater["pubkey"];
  EXPECT_EQ(key, deployment::kUpdaterPublicKey);
  // Checks the form only: base64 characters with optional padding at the end.
  EXPECT_TRUE(std::regex_match(key, std::regex("^[A-Za-z0-9+/]+=*$")));
}

TEST(AppContext, IdentityBuildAndPackage) {
  const AppContext& ctx = context();
  EXPECT_EQ(ctx.config.product_name, "Quenzar");
  EXPECT_EQ(ctx.config.version, "1.2.0");
  EXPECT_EQ(ctx.config.identifier, "com.quenzar.desktop");
  EXPECT_FALSE(ctx.config.identifier_as_gtk_application_id);
  EXPECT_FALSE(ctx.config.tray_icon.has_value());
  EXPECT_EQ(ctx.config.build.dev_url.text, "http://localhost:1420/");  // trailing slash kept
  EXPECT_EQ(ctx.config.build.dev_url.host, "localhost");
  EXPECT_EQ(ctx.config.build.dev_url.port, 1420);
  EXPECT_EQ(ctx.config.build.dev_url.path, "/");
  EXPECT_EQ(ctx.config.build.frontend_dist, "../dist");
  // Pins the first path and the number of icons, not the other four paths.
  EXPECT_EQ(ctx.config.packaging.icons.front(), "icons/32x32.png");
  EXPECT_EQ(ctx.config.packaging.icons.size(), 5u);
  EXPECT_EQ(ctx.package.name, "Quenzar");
  EXPECT_EQ(ctx.package.package_name, "quenzar-hud");
  EXPECT_EQ(ctx.package.description, "Quenzar HUD Overlay");
  EXPECT_EQ(ctx.package.version.major, 1u);
  EXPECT_EQ(ctx.package.version.minor, 2u);
  EXPECT_EQ(ctx.package.version.patch, 0u);
  EXPECT_TRUE(ctx.package.version.pre_release.empty() && ctx.package.version.build.empty());
}

TEST(AppContext, DefaultIconIsRgbaWithTransparentAreas) {
  const WindowIcon& icon = context().default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 by 32 pixels at four bytes each make 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  std::size_t clear = 0, opaque = 0;
  // Starts at the fourth byte and steps by four, so it visits only the alpha values of the 1024
  // pixels. Each comparison adds 0 or 1.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
    clear += icon.rgba[i] == 0;
    opaque += icon.rgba[i] == 255;
  }
  EXPECT_EQ(icon.rgba[3], 0);  // top-left corner
  // These are lower bounds, so partly transparent pixels may make up the rest.
  EXPECT_GT(clear, 100u);
  EXPECT_GT(opaque, 500u);
}

TEST(AppContext, NoDeniedCommandsAndAScopeCacheSlotPerKey) {
  const AppContext& ctx = context();
  EXPECT_TRUE(ctx.denied_commands.empty());
  // One key for each scoped grant of the main window: opening external pages, opening downloads
  // and reading files. The overlays have none.
  EXPECT_EQ(ctx.scope_state.command_scopes.size(), 3u);
  EXPECT_EQ(ctx.scope_state.command_scopes.size(), ctx.command_scopes.size());
  ASSERT_NE(ctx.scope_state.global_scopes, nullptr);
  // With equal sizes, finding each cached key in command_scopes proves that both hold the same
  // keys.
  for (const auto& [key, slot] : ctx.scope_state.command_scopes) {
    EXPECT_TRUE(ctx.command_scopes.contains(key));
    EXPECT_NE(slot, nullptr);
  }
}

TEST(AppContext, EveryBuildIsTheSame) {
  // A second build next to the first: the policy and module settings must match in full, the
  // windows only in number.
  const AppContext again = build_app_context(embedded_web_assets());
  EXPECT_EQ(again.config.security.csp, context().config.security.csp);
  EXPECT_EQ(again.config.module_settings, context().config.module_settings);
  EXPECT_EQ(again.config.windows.size(), context().config.windows.size());
}

TEST(AppSettings, CarryWindowsPolicyAndTheEmbeddedFiles) {
  const fw::AppSettings settings = to_app_settings(context());
  EXPECT_EQ(settings.identifier, "com.quenzar.desktop");
  EXPECT_EQ(settings.product_name, "Quenzar");
  EXPECT_EQ(settings.version, "1.2.0");
  ASSERT_EQ(settings.windows.size(), 4u);
  EXPECT_EQ(settings.windows[0].label, "hud");
  EXPECT_EQ(settings.windows[3].label, "main");
  EXPECT_EQ(settings.csp, context().config.security.csp);
  ASSERT_TRUE(settings.default_window_icon.has_value()) << "the default window icon reaches the framework";
  EXPECT_EQ(settings.default_window_icon->width, 32u);
  EXPECT_EQ(settings.default_window_icon->rgba.size(), 32u * 32u * 4u);
  const auto page = settings.assets.lookup("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<html"), std::string::npos);
  // Paths need the leading slash; without it the look-up finds nothing.
  EXPECT_FALSE(settings.assets.lookup("index.html").has_value());
  const auto hashes = settings.assets.script_hashes("/index.html");
  // The count equals the table-wide list, so /index.html must bring no hashes of its own.
  ASSERT_EQ(hashes.size(), embedded_web_assets().script_hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(hashes[i], embedded_web_assets().script_hashes[i].source);
  }
}

TEST(AppContext, DeepLinkSchemesAreReadFromTheModuleSettings) {
  EXPECT_EQ(deep_link_schemes(context()), std::vector<std::string>{"quenzar"});
  // Builds a context of its own because context() is const and serves the other tests.
  AppContext broken = build_app_context(embedded_web_assets());
  // An array where deep_link_schemes expects an object must give an empty list, not an exception.
  broken.config.module_settings["deep-link"] = json::array();
  EXPECT_TRUE(deep_link_schemes(broken).empty());
}

TEST(Version, ParsesOnlyWellFormedText) {
  // The defaults let a row that must fail give just its text and false.
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t major = 0, minor = 0, patch = 0;
    const char* pre = "";
    const char* build = "";
  };
  // The bad rows cover a missing or extra number, a leading zero, a letter, and empty parts after
  // a dash, after a plus or between dots.
  const Case cases[] = {
      {"1.2.0", true, 1, 2, 0, "", ""},
      {"10.20.30-rc.1+b.5", true, 10, 20, 30, "rc.1", "b.5"},
      {"0.0.0", true, 0, 0, 0, "", ""},
      {"1.2", false},
      {"1.2.0.4", false},
      {"01.2.0", false},
      {"1.2.0-", false},
      {"1.2.0+", false},
      {"1.2.x", false},
      {"", false},
      {"1..0", false},
      {"1.2.0-a..b", false},
  };
  for (const Case& c : cases) {
    const auto v = parse_semver(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre_release, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
  }
}

TEST(Url, ParsesAbsoluteUrlsOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* host = "";
    std::optional<std::uint16_t> port = std::nullopt;
    const char* path = "";
  };
  const Case cases[] = {
      {"http://localhost:1420/", true, "localhost", 1420, "/"},
      {"https://cdn.example.com/desktop/latest.json", true, "cdn.example.com", std::nullopt, "/desktop/latest.json"},
      {"http://h?x=1", true, "h", std::nullopt, "/"},
      {"localhost:1420", false},
      {"http://:80/", false},
      {"http://h:99999/", false},
      {"http://h:/", false},
      {"://h/", false},
      {"http://bad host/", false},
  };
  for (const Case& c : cases) {
    const auto u = parse_url(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!u) continue;
    // text must come back unchanged, query included, even where path drops it.
    EXPECT_EQ(u->text, c.text);
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
  }
}

}  // namespace
