#pragma once
// The text of an errno value, safe to call from any thread (strerror may share a buffer).
#include <fmt/format.h>

#include <cstring>
#include <string>

namespace quenzar::audio {

inline std::string os_error_text(int err) {
  if (const char* text = strerrordesc_np(err)) return text;
  return fmt::format("error {}", err);
}

}  // namespace quenzar::audio
