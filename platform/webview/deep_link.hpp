#pragma once
// The deep-link module's desktop side: the URL schemes the program handles, and the registration
// of a handler entry for each scheme with the desktop (the entry, update-desktop-database,
// xdg-mime default). Errors: the first failed step's text. Threading: registration blocks on the
// disk and two programs (each with a time limit): run it off the main thread.
#include "platform/base/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::fw {

// The module's desktop configuration, kept in the state registry.
struct DeepLinkConfig {
  std::vector<std::string> schemes;
};

struct DeepLinkRegistration {
  std::vector<std::string> schemes;
  std::string product_name;                // Name=; empty: the entry's file name
  std::string exec_path;                   // the AppImage, or the executable
  std::string entry_name;                  // "<executable name>-handler.desktop"
  std::filesystem::path applications_dir;  // <data home>/applications
  std::string update_database = "update-desktop-database";
  std::string xdg_mime = "xdg-mime";
  std::chrono::milliseconds limit{10000};  // per program run
};

// "<file name of the running executable>-handler.desktop".
std::string handler_entry_name();

// The entry for `scheme`: a new one, or `existing` with Exec refreshed and the scheme's type
// merged into MimeType. Refuses an exec path holding a line break.
Result<std::string> handler_entry_content(const DeepLinkRegistration& r, const std::string& scheme,
                                          const std::optional<std::string>& existing);

// Writes the entry (atomically), refreshes the database and makes it the scheme's default, for
// every scheme in order. Nothing to do without schemes.
Status register_deep_link_schemes(const DeepLinkRegistration& r);

}  // namespace quenzar::fw
