// Rules the embedded interface must keep: the policy admits no inline code, and every file
// that a page or module names must be in the table (nothing is read from disk at run time).
#include "apps/desktop/config/embedded_web_assets.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using namespace quenzar::config;

// Resolves a reference against the file that names it, as a browser would: "../util.js" in
// "/js/app/main.js" becomes "/js/util.js". A bare module name is treated as a neighbouring file,
// so it fails the look-up unless such a file exists.
std::string resolve(const std::string& base, const std::string& ref) {
  if (ref.starts_with("/")) return ref;
  std::string dir = base.substr(0, base.rfind('/') + 1);
  std::string rest = ref;
  while (true) {
    if (rest.starts_with("./")) {
      rest = rest.substr(2);
    } else if (rest.starts_with("../")) {
      rest = rest.substr(3);
      // dir ends with a slash, so the search starts one character before it to find the parent. At
      // the root "/" the subtraction wraps round to a search of the whole string, and the result
      // stays "/".
      dir = dir.substr(0, dir.rfind('/', dir.size() - 2) + 1);
    } else {
      break;
    }
  }
  return dir + rest;
}

TEST(WebInterface, PagesCarryNoInlineCode) {
  const WebAssetTable& table = embedded_web_assets();
  // Without at least this page the loop could pass with nothing checked.
  ASSERT_NE(find_asset(table, "/index.html"), nullptr);
  for (const WebAssetEntry& e : asset_entries(table)) {
    if (!e.path.ends_with(".html")) continue;
    const std::string page = *lookup_asset(table, e.path);
    SCOPED_TRACE(std::string(e.path));
    EXPECT_EQ(page.find("<style"), std::string::npos);
    // The leading whitespace limits the match to an attribute called style, so "data-style=" is
    // not reported. The next pattern finds event handlers such as " onclick=" in the same way.
    EXPECT_FALSE(std::regex_search(page, std::regex(R"re(\sstyle\s*=)re", std::regex::icase)));
    EXPECT_FALSE(std::regex_search(page, std::regex(R"re(\son[a-z]+\s*=)re", std::regex::icase)));
    EXPECT_EQ(page.find("javascript:"), std::string::npos);
    const std::regex script(R"re(<script\b([^>]*)>)re", std::regex::icase);
    for (std::sregex_iterator it(page.begin(), page.end(), script), end; it != end; ++it) {
      // Group 1 holds the tag's attributes; a script element without src would carry its code
      // inline.
      EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << it->str();
    }
  }
}

TEST(WebInterface, EveryReferencedFileIsEmbedded) {
  const WebAssetTable& table = embedded_web_assets();
  // Excluding #, ? and : before the closing quote skips fragments, queries and addresses with a
  // scheme, none of which name an embedded file.
  const std::regex html_ref(R"re((?:src|href)="([^"#?:]+)")re");
  // One pattern covers import "x", from "x" and the dynamic import("x").
  const std::regex js_import(R"re((?:import|from)\s*\(?\s*['"]([^'"]+)['"])re");
  const std::regex css_url(R"re(url\(\s*['"]?([^'")]+)['"]?\s*\))re");
  std::size_t checked = 0;
  for (const WebAssetEntry& e : asset_entries(table)) {
    const std::string path(e.path);
    const std::regex* re = path.ends_with(".html")  ? &html_ref
                           : path.ends_with(".js")  ? &js_import
                           : path.ends_with(".css") ? &css_url
                                                    : nullptr;
    if (!re) continue;
    const std::string text = *lookup_asset(table, path);
    for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) {
      const std::string ref = (*it)[1];
      if (ref.starts_with("data:")) continue;
      EXPECT_NE(find_asset(table, resolve(path, ref)), nullptr) << path << " names " << ref;
      ++checked;
    }
  }
  // Guards against patterns that no longer match anything.
  EXPECT_GT(checked, 0u);
}

// Every embedded script must parse as an ES module; a syntax error would leave a window blank.
TEST(WebInterface, EveryScriptParsesAsAModule) {
  namespace fs = std::filesystem;
  std::string dir_name = "web-syntax-";
  dir_name += std::to_string(::getpid());
  const fs::path dir = fs::temp_directory_path() / dir_name;
  fs::create_directories(dir);
  std::size_t checked = 0;
  for (const WebAssetEntry& e : asset_entries(embedded_web_assets())) {
    if (!e.path.ends_with(".js")) continue;
    std::string name = "m";
    name += std::to_string(checked++);
    // The .mjs extension makes node parse the file as a module whatever the surrounding package
    // says. With --check nothing is run, so the flat numbered names don't disturb relative
    // imports.
    name += ".mjs";
    const fs::path file = dir / name;
    std::ofstream(file, std::ios::binary) << *lookup_asset(embedded_web_assets(), e.path);
    const std::string cmd = "node --check '" + file.string() + "' 2>&1";
    const int status = std::system(cmd.c_str());
    // A shell that can't find node exits with a nonzero status, so a missing tool fails the test
    // instead of skipping it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << e.path << " does not parse (node needed)";
  }
  fs::remove_all(dir);
  EXPECT_GT(checked, 0u);
}

}  // namespace
