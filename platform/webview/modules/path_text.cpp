// POSIX path texts: normalizing, joining, resolving against a folder, folder name, base name and
// extension.
#include "platform/webview/modules/path_text.hpp"

#include "platform/webview/scoped_paths.hpp"

namespace quenzar::fw::modules {

namespace {

// The last name once the path is normalized; empty for "/" and ".".
std::string last_name(std::string_view path) {
  const std::string normal = normalize_path(path);
  if (normal == "/" || normal == ".") return {};
  return normal.substr(normal.rfind('/') + 1);
}

}  // namespace

// Works on names alone, so ".." removes the name before it even where that is a link on disk.
// "../a/./b/.." gives "../a".
std::string normalize_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view name : path_names(path)) {
    if (name == ".") continue;
    if (name == "..") {
      // A kept ".." cannot be cancelled by another, so "../.." stays. At the root of an absolute
      // path, ".." is dropped.
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(name);
      continue;
    }
    kept.push_back(name);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // With no non-empty part, the result is ".".
  return normalize_path(joined);
}

std::string resolve_paths(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string resolved;
  // Goes from the last part back and stops at the first absolute one: {"a", "/b", "c"} gives
  // "/b/c", and "a" is never read.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    if (it->starts_with('/')) return normalize_path(resolved);
  }
  // No part was absolute, so the working folder goes in front; with no parts it is the whole
  // result.
  return normalize_path(std::string(cwd) + "/" + resolved);
}

std::optional<std::string> path_dirname(std::string_view path) {
  const std::string normal = normalize_path(path);
  if (normal == "/") return std::nullopt;
  const auto slash = normal.rfind('/');
  if (slash == std::string::npos) return ".";
  // A slash at 0 is the root itself and must stay: "/a" gives "/".
  return slash == 0 ? "/" : normal.substr(0, slash);
}

std::optional<std::string> path_basename(std::string_view path, std::string_view suffix) {
  std::string name = last_name(path);
  if (name.empty()) return std::nullopt;
  // The name must be longer than the suffix, so ".txt" without ".txt" stays ".txt" and never
  // becomes empty.
  if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix))
    name.resize(name.size() - suffix.size());
  return name;
}

std::optional<std::string> path_extname(std::string_view path) {
  const std::string name = last_name(path);
  const auto dot = name.rfind('.');
  // Leading and trailing dots start no extension. Only the last dot counts: "x.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace quenzar::fw::modules
