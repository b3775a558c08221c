#pragma once
// HTTPS GET with libcurl for the updater: certificate and host checked, https only (redirects
// too), bounded connect time, a floor on the transfer speed, a total time and a size cap.
// Errors: Result texts name the URL and what went wrong. Threading: blocking; safe from any
// thread, one transfer per call.
#include "platform/update/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quenzar::update {

struct Transport {
  std::chrono::milliseconds connect_timeout{15'000};
  // A transfer slower than this many bytes per second for the whole window is abandoned.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_window{60};
  std::chrono::seconds manifest_timeout{60};
  std::chrono::seconds package_timeout{2 * 3600};
  std::uint64_t manifest_max_bytes = 1 << 20;
  std::uint64_t package_max_bytes = 1ull << 30;
  std::string user_agent = "quenzar-hud";
  // Certificate authorities to trust instead of the system's. Tests only: the program never
  // sets it, so updates are always checked against the system's roots.
  std::string ca_file;
};

// Whether `url` parses as an absolute https URL with a host.
bool is_https_url(std::string_view url);

struct GetLimits {
  std::chrono::seconds total;
  std::uint64_t max_bytes;
};

// Receives the body in pieces; an error ends the transfer and becomes its error.
using BodySink = std::function<Result<Unit>(std::string_view piece)>;

// GET `url`; only a 200 answer's body reaches `sink`.
Result<Unit> https_get(const std::string& url, const Transport& transport, GetLimits limits, const BodySink& sink);

// The whole body of a 200 answer as text.
Result<std::string> https_get_text(const std::string& url, const Transport& transport, GetLimits limits);

}  // namespace quenzar::update
