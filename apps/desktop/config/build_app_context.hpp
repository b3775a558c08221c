#pragma once
// Building the built-in configuration record, piece by piece, on a thread with a stack large enough
// for it.
#include "apps/desktop/config/app_context.hpp"

#include <functional>

namespace quenzar::config {

// Builds the record from constants; reads no file, environment variable or stored setting.
// A malformed built-in value is a defect: it throws std::logic_error.
AppContext build_app_context(WebAssetTable assets);

// The pieces, in the order the builder makes them.
std::vector<fw::WindowDefinition> window_definitions();
std::string content_security_policy();
std::map<std::string, json> module_settings();
std::span<const std::uint8_t> default_window_icon_rgba();

// Runs `build_app_context` on a thread with an 8 MiB stack and waits for it. If the thread
// cannot be created the process stops with "unable to create thread with 8MiB stack: <error>";
// if the builder fails, one line goes to standard error and the process exits with status 101.
AppContext build_app_context_on_thread(WebAssetTable assets);

// The same, with any builder; exposed so the failure path can be exercised.
AppContext run_on_context_thread(std::function<AppContext()> builder);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

}  // namespace quenzar::config
