// Events and scopes as the service takes them: levels, scope layering, version-4 event ids, UTC
// time stamps, and the envelope with its attachments.
#include "platform/reports/event.hpp"

#include <cstdio>
#include <ctime>
#include <random>

#include <sys/random.h>

namespace quenzar::reports {

namespace {

using json = nlohmann::json;

// Text that is not UTF-8 (a path, a tag taken from the environment) is replaced, never thrown on.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// The returned names go into the payload's "level" field. The switch has no default, so a value
// outside the enumerators falls through to the last return and is reported as "error".
const char* level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "error";
}

// Lays one scope over this one, with the layer winning. Tags and extras merge key by key, so keys
// the layer doesn't name survive, while a non-empty fingerprint replaces the old one whole. Extras
// that are not a JSON object are skipped, since it.key() throws on anything else.
void Scope::apply(const Scope& layer) {
  for (const auto& [k, v] : layer.tags) tags[k] = v;
  if (layer.extras.is_object())
    for (auto it = layer.extras.begin(); it != layer.extras.end(); ++it) extras[it.key()] = it.value();
  if (!layer.fingerprint.empty()) fingerprint = layer.fingerprint;
}

// Gives 16 random bytes as 32 lower-case hex digits, with the version and variant bits of a
// version-4 UUID set and no dashes.
std::string new_event_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may hand over fewer bytes than asked for, so each round asks for the remainder
    // only. An error or a zero result ends the loop with got below 16.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {  // no kernel source: an id only has to be unique, not secret
    // The fallback refills all 16 bytes, including those the kernel already gave.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  // The high half of byte 6 becomes 4, so 0xab turns into 0x4b and digit 12 of the id is '4'.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, so 0xff turns into 0xbf and digit 16 of the id is one of
  // 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // 1738324800123 ms splits into 1738324800 whole seconds for the calendar fields and 123 for the
  // fraction.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return out;
}

json event_payload(const Event& event, const Scope& scope, const Sender& sender, const std::string& event_id,
                   std::chrono::system_clock::time_point at) {
  json payload = {
      {"event_id", event_id},
      {"timestamp", rfc3339(at)},
      {"platform", "native"},
      {"level", level_name(event.level)},
      {"release", sender.release},
      {"environment", sender.environment},
      {"sdk", {{"name", "quenzar-reports"}, {"version", "1.0"}}},
      {"tags", scope.tags},
      {"extra", scope.extras},
  };
  // An empty message or fingerprint leaves its key out altogether instead of sending an empty
  // value.
  if (!event.message.empty()) payload["message"] = {{"formatted", event.message}};
  if (!scope.fingerprint.empty()) payload["fingerprint"] = scope.fingerprint;
  return payload;
}

std::string envelope_body(const std::string& event_id, const Sender& sender, const json& payload,
                          const std::vector<Attachment>& attachments, std::chrono::system_clock::time_point sent_at) {
  // Each header must stay on one line because a newline ends it. JSON escapes newlines inside
  // strings and dump() adds no indentation, so no header can break in two.
  std::string body = dump({{"event_id", event_id}, {"dsn", sender.dsn}, {"sent_at", rfc3339(sent_at)}});
  body += '\n';
  // The event is turned into text before its header is written: the length counts the bytes after
  // escaping and replacement, not the characters of the original fields.
  const std::string event_text = dump(payload);
  body += dump({{"type", "event"}, {"length", event_text.size()}, {"content_type", "application/json"}});
  body += '\n';
  body += event_text;
  body += '\n';
  for (const auto& a : attachments) {
    body += dump({{"type", "attachment"},
                  {"length", a.data.size()},
                  {"filename", a.filename},
                  {"attachment_type", a.attachment_type},
                  {"content_type", a.content_type}});
    body += '\n';
    // Attachment bytes go in raw, outside dump(), so they are neither escaped nor replaced. The
    // reader finds their end by the length above, which lets them hold newlines and zero bytes.
    body += a.data;
    body += '\n';
  }
  return body;
}

}  // namespace quenzar::reports
