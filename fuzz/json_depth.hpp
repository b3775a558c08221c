#pragma once
// The nesting of a JSON value, for targets that compare a reader's depth limit with a document.
// No state; no recursion, so a deep document cannot exhaust the stack.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace quenzar::fuzz {

// Nesting of arrays and objects (a scalar is 0).
inline std::size_t json_depth(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) stack.emplace_back(&child, d + 1);
  }
  return deepest;
}

}  // namespace quenzar::fuzz
