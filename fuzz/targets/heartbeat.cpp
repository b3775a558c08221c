// The crash watchdog's heartbeat record: any file content decodes or not without an exception; a
// decoded record holds the numbers exactly as the file wrote them (nothing wraps or is cut short)
// and is refused only for the reasons the record's form gives; and every record, the largest pid
// and time included, writes out and reads back the same.
#include "fuzz/check.hpp"

#include "apps/desktop/crash/heartbeat.hpp"
#include "platform/base/strict_json.hpp"

#include <cstring>

namespace {

using json = nlohmann::json;
using namespace quenzar;
using crash_reports::Heartbeat;

// Digits only: an integer as the file wrote it, without a sign, fraction or exponent.
bool plain_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

bool fits(const std::string& digits, std::uint64_t max) {
  try {
    return std::stoull(digits) <= max;
  } catch (const std::out_of_range&) {
    return false;
  }
}

// pid, time and flag of the record's two forms, or nothing when the text has neither form.
std::optional<std::array<json, 3>> members_of(const json& v) {
  if (v.is_array() && v.size() == 3) return std::array<json, 3>{v[0], v[1], v[2]};
  if (v.is_object() && v.contains("pid") && v.contains("timestamp_ms") && v.contains("clean_exit"))
    return std::array<json, 3>{v["pid"], v["timestamp_ms"], v["clean_exit"]};
  return std::nullopt;
}

bool same(const Heartbeat& a, const Heartbeat& b) {
  return a.pid == b.pid && a.timestamp_ms == b.timestamp_ms && a.clean_exit == b.clean_exit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto decoded = crash_reports::decode_heartbeat(text);
  const auto strict = base::parse_json_rejecting_duplicates(text, base::DuplicateKeys::TopLevelOnly);
  const auto members = strict.value ? members_of(*strict.value) : std::nullopt;
  // "-0" is the integer zero as well.
  const auto digits = [](const json& v) { return v.is_number_integer() ? v.dump() : std::string("x"); };
  const bool well_formed = members && plain_digits(digits((*members)[0])) && fits(digits((*members)[0]), UINT32_MAX) &&
                           plain_digits(digits((*members)[1])) && (*members)[2].is_boolean();
  FUZZ_CHECK(decoded.has_value() == well_formed, "{} a record of the right form", decoded ? "accepted" : "refused");
  if (decoded) {
    FUZZ_CHECK(std::to_string(decoded->pid) == (*members)[0].dump() &&
                   std::to_string(decoded->timestamp_ms) == (*members)[1].dump() &&
                   decoded->clean_exit == (*members)[2].get<bool>(),
               "read pid {} time {} from {}", decoded->pid, decoded->timestamp_ms, strict.value->dump());
    const auto again = crash_reports::decode_heartbeat(crash_reports::encode_heartbeat(*decoded));
    FUZZ_CHECK(again && same(*again, *decoded), "a decoded record does not read back");
  }

  // Any record made of the input's first bytes reads back.
  Heartbeat made;
  std::uint8_t raw[13] = {};
  std::memcpy(raw, data, std::min(size, sizeof raw));
  std::memcpy(&made.pid, raw, 4);
  std::memcpy(&made.timestamp_ms, raw + 4, 8);
  made.clean_exit = raw[12] & 1;
  const auto back = crash_reports::decode_heartbeat(crash_reports::encode_heartbeat(made));
  FUZZ_CHECK(back && same(*back, made), "pid {} time {} does not read back", made.pid, made.timestamp_ms);
  return 0;
}
