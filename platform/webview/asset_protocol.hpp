#pragma once
// How the app-content scheme answers one request from the embedded files. Pure: no GTK, no
// logging of its own; the lines to log come back with the answer so the caller writes them.
#include "platform/webview/app.hpp"
#include "platform/log/log.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::fw {

struct AssetLogLine {
  log::Level level;
  std::string text;
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::optional<std::string> csp_header;    // "Content-Security-Policy", pages only
  std::optional<std::string> allow_origin;  // "Access-Control-Allow-Origin"
  std::string body;
  std::vector<AssetLogLine> log;
};

// A fixed set of files by path ("/index.html"), with no script hashes (probes, tests, benches).
AssetSource fixed_assets(std::map<std::string, std::string> files);

// `origin` is the app-content origin ("quenzar-app://localhost"), `uri` the request URI as text.
AssetResponse map_asset_request(const AssetSource& assets, const std::optional<std::string>& csp,
                                std::string_view origin, std::string_view uri);

// Percent-decodes `text`; byte sequences that are not UTF-8 become U+FFFD.

// The policy `csp` with "'self'" and `script_hashes` added to "script-src".
std::string build_page_policy(std::string_view csp, const std::vector<std::string>& script_hashes);

// Content type of a served file: ".svg" by suffix alone, else the content sniffer, falling back
// to the suffix when it finds nothing or plain text.
std::string asset_content_type(std::string_view requested_path, std::string_view bytes);
std::optional<std::string> sniff_content_type(std::string_view bytes);
std::string content_type_for_suffix(std::string_view path);

}  // namespace quenzar::fw
