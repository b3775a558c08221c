#pragma once
// What the bridge benches share: two windows ("hud" and "main") showing one bench script with the
// program's own command policy, a large file in the download folder, plugin:app|version calls
// timed where the program gets them, and percentiles. Main thread only, but the file work.
#include "apps/desktop/config/permissions.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/asset_protocol.hpp"
#include "platform/webview/modules/modules.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace quenzar::bench {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kBenchPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script type=\"module\" src=\"/bench.js\"></script>"
    "</head><body></body></html>";

// Windows "hud" and "main" with the bench script; `connect` is added to the pages' connect-src.
inline fw::AppSettings two_windows(std::string identifier, const char* script, const std::string& connect = {}) {
  fw::AppSettings s;
  s.identifier = std::move(identifier);
  s.product_name = "Bench";
  s.version = "1.2.0";
  s.csp = "default-src 'self'; script-src 'self'; connect-src 'self' ipc:" + (connect.empty() ? "" : " " + connect);
  s.policy = std::make_shared<fw::CommandPolicy>(config::command_policy());
  s.assets = fw::fixed_assets({{"/index.html", kBenchPage}, {"/bench.js", script}});
  for (const char* label : {"hud", "main"}) {
    fw::WindowDefinition w;
    w.label = label;
    w.url = "/index.html";
    w.width = 400;
    w.height = 300;
    s.windows.push_back(w);
  }
  return s;
}

// `bytes` of random bytes in "large.bin" of the download folder (which it sets up); its path.
inline std::string large_download(std::string& bytes, std::size_t size) {
  namespace fs = std::filesystem;
  const fs::path home = getenv("HOME");
  const fs::path config = getenv("XDG_CONFIG_HOME") ? fs::path(getenv("XDG_CONFIG_HOME")) : home / ".config";
  fs::create_directories(home / "Downloads");
  fs::create_directories(config);
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  bytes.assign(size, '\0');
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<char>(random());
  const fs::path file = home / "Downloads/large.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  return file.string();
}

// plugin:app|version answers as the module does, and each call's arrival goes into `arrivals`: a
// page's clock counts whole milliseconds, so a call is timed from the arrival of the one before,
// which is the whole round trip of that one (its answer to the page and the page's next request).
inline void time_version_calls(fw::App& app, std::vector<Clock::time_point>& arrivals) {
  app.register_module_command("plugin:app|version", [&arrivals, &app](fw::ModuleInvoke, fw::Reply reply) {
    arrivals.push_back(Clock::now());
    reply.resolve(app.settings().version);
  });
}

// The times between the arrivals, in milliseconds; the arrivals are cleared.
inline std::vector<double> take_intervals(std::vector<Clock::time_point>& arrivals) {
  std::vector<double> out;
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    out.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  arrivals.clear();
  return out;
}

inline double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}
inline double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }
inline double max_of(std::vector<double> v) { return quantile(std::move(v), 1); }

}  // namespace quenzar::bench
