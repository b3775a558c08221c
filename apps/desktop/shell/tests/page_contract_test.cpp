// The page-native contract: every command the web interface invokes is a command of the program
// (or a module command of the framework), and every event it listens to is one a module sends.
// Names the interface uses ahead of the work that adds them wait in a table with that work's title.
#include "apps/desktop/shell/modules.hpp"
#include "platform/webview/modules/modules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace quenzar;

namespace {

namespace fs = std::filesystem;

// Names the interface already uses, and the work that brings them.
const std::map<std::string, std::string> kPendingCommands = {};
const std::map<std::string, std::string> kPendingEvents = {};

struct PageNames {
  std::set<std::string> commands, events;
};

// invoke("name", ...) and listen("name", ...) with literal names, and the table of program events
// that the main window listens to as a whole.
PageNames scan_interface(const fs::path& web) {
  static const std::regex call(R"re(\b(invoke|listen)\(\s*["']([^"']+)["'])re");
  static const std::regex table_key(R"re(^\s*(?:"([^"]+)"|([A-Za-z_][A-Za-z0-9_]*))\s*:\s*")re");
  PageNames names;
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    if (entry.path().extension() != ".js") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it)
      ((*it)[1] == "invoke" ? names.commands : names.events).insert((*it)[2]);
    if (entry.path().filename() == "program-events.js") {
      std::istringstream lines(source);
      bool in_table = false;
      for (std::string line; std::getline(lines, line);) {
        if (line.find("const titles = {") != std::string::npos)
          in_table = true;
        else if (in_table && line.find("};") != std::string::npos)
          in_table = false;
        else if (std::smatch m; in_table && std::regex_search(line, m, table_key))
          names.events.insert(m[1].matched ? m[1].str() : m[2].str());
      }
    }
  }
  return names;
}

}  // namespace

TEST(PageContract, EveryInvokedCommandAndEveryListenedEventExists) {
  const PageNames page = scan_interface(QUENZAR_WEB_DIR);
  ASSERT_FALSE(page.commands.empty());
  ASSERT_FALSE(page.events.empty());

  std::set<std::string> commands, events;
  for (const auto& row : shell::program_command_table().rows()) commands.emplace(row.name);
  for (const auto& name : fw::modules::module_command_names()) commands.insert(name);
  for (const auto& module : shell::program_modules()) {
    for (auto e : module.events) events.emplace(e);
    for (auto c : module.module_commands) commands.emplace(c);
  }

  for (const auto& name : page.commands) {
    if (commands.count(name)) {
      EXPECT_EQ(kPendingCommands.count(name), 0u) << name << " has landed: take it out of the pending table";
    } else {
      EXPECT_EQ(kPendingCommands.count(name), 1u) << "the interface invokes " << name << ", which no module answers";
    }
  }
  for (const auto& name : page.events) {
    if (events.count(name)) {
      EXPECT_EQ(kPendingEvents.count(name), 0u) << name << " has landed: take it out of the pending table";
    } else {
      EXPECT_EQ(kPendingEvents.count(name), 1u) << "the interface listens to " << name << ", which no module sends";
    }
  }
  // A pending name the interface no longer uses is stale.
  for (const auto& [name, work] : kPendingCommands) EXPECT_EQ(page.commands.count(name), 1u) << name;
  for (const auto& [name, work] : kPendingEvents) EXPECT_EQ(page.events.count(name), 1u) << name;
}
