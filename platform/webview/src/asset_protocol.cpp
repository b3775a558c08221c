// Answers one app-content request: the path looked up as given, then with .html, /index.html and
// at last the root index.html; a page gets its content-security policy, every file its type.
#include "platform/webview/asset_protocol.hpp"
#include "platform/base/text.hpp"

#include <fmt/format.h>

namespace quenzar::fw {

namespace {

// Lookup keys begin with a slash: "docs/a.css" becomes "/docs/a.css", and a path that already has
// one is left as it is.
std::string with_slash(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  if (!path.starts_with('/')) key.push_back('/');
  key.append(path);
  return key;
}

}  // namespace

AssetResponse map_asset_request(const AssetSource& assets, const std::optional<std::string>& csp,
                                std::string_view origin, std::string_view uri) {
  AssetResponse out;
  // With neither mark in the URI, find_first_of gives npos and the minimum keeps the whole URI.
  // The cut comes before decoding, so an encoded "%3F" stays part of the file name.
  std::string_view rest = uri.substr(0, std::min(uri.find_first_of("?#"), uri.size()));
  // A URI that does not begin with the origin leaves an empty rest and so ends at index.html.
  rest = rest.starts_with(origin) ? rest.substr(origin.size()) : std::string_view{};
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string path = base::percent_decode_lossy(rest);
  if (path.empty())
    path = "index.html";
  else if (path.starts_with('/'))
    path.erase(0, 1);

  const auto lookup = [&](const std::string& key) -> std::optional<std::string> {
    return assets.lookup ? assets.lookup(key) : std::nullopt;
  };
  // Each fallback is built from path and not from the key that just missed. For "docs/intro" the
  // keys are /docs/intro, /docs/intro.html, /docs/intro/index.html and /index.html.
  std::string key = with_slash(path);
  auto bytes = lookup(key);
  if (!bytes) {
    out.log.push_back({log::Level::Debug, fmt::format("Asset `{}` not found; fallback to {}.html", path, path)});
    key = with_slash(path + ".html");
    bytes = lookup(key);
  }
  if (!bytes) {
    out.log.push_back({log::Level::Debug, fmt::format("Asset `{}` not found; fallback to {}/index.html", path, path)});
    key = with_slash(path + "/index.html");
    bytes = lookup(key);
  }
  if (!bytes) {
    out.log.push_back({log::Level::Debug, fmt::format("Asset `{}` not found; fallback to index.html", path)});
    key = "/index.html";
    bytes = lookup(key);
  }
  if (!bytes) {
    out.status = 500;
    out.content_type = "text/plain";
    out.body = fmt::format("asset not found: {}", path);
    out.log.push_back({log::Level::Error, out.body});
    return out;
  }

  // The test uses the key that was found, not the requested path, so "settings" answered by
  // /settings.html still gets its policy, with the script hashes of that very file.
  if (key.ends_with(".html") && csp) {
    out.csp_header =
        build_page_policy(*csp, assets.script_hashes ? assets.script_hashes(key) : std::vector<std::string>{});
  }
  // The type is worked out from the bytes, so this must stay ahead of the move into the body
  // below.
  out.content_type = asset_content_type(path, *bytes);
  out.allow_origin = std::string(origin);
  out.body = std::move(*bytes);
  return out;
}

AssetSource fixed_assets(std::map<std::string, std::string> files) {
  // The lambda holds the map through a shared pointer, so copies of the source share one map that
  // outlives this call. The map's keys need the leading slash that map_asset_request puts on its
  // lookups.
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
  AssetSource source;
  source.lookup = [shared](std::string_view path) -> std::optional<std::string> {
    const auto it = shared->find(std::string(path));
    return it == shared->end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  source.script_hashes = [](std::string_view) { return std::vector<std::string>{}; };
  return source;
}

}  // namespace quenzar::fw
