#pragma once
// Recognises online meeting services from a URL or a browser window title: which service, whether
// it is a meeting (rather than a home page or a chat) and the meeting's id. Every host the
// program knows is in meeting_service.cpp. Pure functions, any thread.
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::detection {

struct ServiceMatch {
  std::optional<std::string> meeting_id;
  std::string service;  // display name, e.g. "Google Meet"
  bool is_meeting = false;
  bool operator==(const ServiceMatch&) const = default;
};

struct TitleMatch {
  std::optional<std::string> meeting_id;
  std::string service;
  bool is_meeting = false;
  std::optional<std::string> url;  // only for Google Meet titles that carry a meeting code
  bool operator==(const TitleMatch&) const = default;
};

// Nothing when the URL has no host with a dot, or its host belongs to no known service.
std::optional<ServiceMatch> classify_meeting_url(std::string_view url);

// Nothing when the title names no known service.
std::optional<TitleMatch> classify_window_title(std::string_view title);

// "google-meet:abc-defg-hij": the service and meeting that a URL points to; nothing when the URL
// is not a meeting. Two URLs of one meeting (other query strings) give the same identity.
std::optional<std::string> meeting_identity(std::string_view url);

}  // namespace quenzar::detection
