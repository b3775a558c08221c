#pragma once
// The record the program builds, built once per test process.
#include "apps/desktop/config/build_app_context.hpp"
#include "apps/desktop/config/embedded_web_assets.hpp"

namespace quenzar::config::test_support {

inline const AppContext& built_context() {
  static const AppContext ctx = build_app_context(embedded_web_assets());
  return ctx;
}

}  // namespace quenzar::config::test_support
