// A page's content-security policy: the configured directives with the embedded scripts' hashes
// added to script-src.
#include "platform/webview/asset_protocol.hpp"

#include <algorithm>
#include <utility>

namespace quenzar::fw {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on runs of the same blanks that trim removes, so neighbouring blanks give no empty words.
std::vector<std::string> split_sources(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f')) ++i;
    std::size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\f')) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Parses the policy into directives, completes script-src and writes it back with uniform
// separators. "default-src 'self'" with one hash H becomes "default-src 'self'; script-src 'self'
// H".
std::string build_page_policy(std::string_view csp, const std::vector<std::string>& script_hashes) {
  // Directives in their configured order; a repeated directive keeps its first occurrence,
  // as browsers ignore the later ones.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t start = 0;
  // The last part ends at csp.size(), which puts `start` one past it and ends the loop; a trailing
  // ";" merely gives an empty part, skipped below.
  while (start <= csp.size()) {
    const auto end = std::min(csp.find(';', start), csp.size());
    const auto part = trim(csp.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    auto words = split_sources(part);
    // `part` is trimmed and not empty, so there is a first word to take as the directive's name.
    std::string name = std::move(words.front());
    words.erase(words.begin());
    const bool seen = std::any_of(directives.begin(), directives.end(), [&](const auto& d) { return d.first == name; });
    if (!seen) directives.emplace_back(std::move(name), std::move(words));
  }
  auto it = std::find_if(directives.begin(), directives.end(), [](const auto& d) { return d.first == "script-src"; });
  if (it == directives.end()) {
    directives.emplace_back("script-src", std::vector<std::string>{});
    // Appending may reallocate the vector, so the iterator is taken anew.
    it = std::prev(directives.end());
  }
  auto& sources = it->second;
  // 'self' is added just when absent, while the hashes are appended as given, after the configured
  // sources.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
  sources.insert(sources.end(), script_hashes.begin(), script_hashes.end());

  std::string out;
  for (const auto& [name, srcs] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : srcs) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

}  // namespace quenzar::fw
