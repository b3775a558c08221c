#pragma once
// Error reports as the service takes them: one event (with its scope's tags, extras and
// fingerprint) and its attachments, packed into one envelope.
// Errors: none; every value encodes. Threading: plain values, no shared state.
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quenzar::reports {

enum class Level { Debug, Info, Warning, Error, Fatal };
const char* level_name(Level level);  // "debug" ... "fatal"

using TagMap = std::map<std::string, std::string>;

// What a scope puts on an event. Layers apply in order: a later layer's tags and extras replace
// equal keys, and a non-empty fingerprint replaces the earlier one.
struct Scope {
  TagMap tags;
  nlohmann::json extras = nlohmann::json::object();
  std::vector<std::string> fingerprint;

  void apply(const Scope& layer);
};

struct Attachment {
  std::string filename;
  std::string attachment_type = "event.attachment";  // "event.minidump" for a dump
  std::string content_type = "application/octet-stream";
  std::string data;
};

struct Event {
  Level level = Level::Error;
  std::string message;  // empty: no message (a dump names its own exception)
  std::vector<Attachment> attachments;
};

// Who sends: the same for every event of one client.
struct Sender {
  std::string dsn;          // as configured, repeated in the envelope header
  std::string release;      // "quenzar-hud@1.2.0"
  std::string environment;  // "production" unless overridden
};

inline constexpr const char* kClientName = "quenzar-reports/1.0";

// 32 lowercase hexadecimal digits from the system's random source (a version 4 UUID).
std::string new_event_id();

// UTC time as RFC 3339 with milliseconds: "2025-01-31T12:00:00.123Z".
std::string rfc3339(std::chrono::system_clock::time_point t);

nlohmann::json event_payload(const Event& event, const Scope& scope, const Sender& sender, const std::string& event_id,
                             std::chrono::system_clock::time_point at);

// Header line, then per item a header line and the payload, each followed by a line feed.
std::string envelope_body(const std::string& event_id, const Sender& sender, const nlohmann::json& payload,
                          const std::vector<Attachment>& attachments, std::chrono::system_clock::time_point sent_at);

}  // namespace quenzar::reports
