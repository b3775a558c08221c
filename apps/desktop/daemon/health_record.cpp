// Reads and writes daemon-health.json, the count of failed daemon starts in a row.
#include "apps/desktop/daemon/health_record.hpp"

#include "apps/desktop/core/data_dir.hpp"
#include "platform/base/atomic_file.hpp"
#include "platform/base/strict_json.hpp"

#include <fstream>
#include <limits>
#include <sstream>

namespace quenzar::daemon {

namespace {

constexpr const char* kKey = "consecutive_failed_starts";

std::uint32_t as_count(const nlohmann::json& v) {
  if (!v.is_number_unsigned()) return 0;
  auto n = v.get<std::uint64_t>();
  return n > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(n);
}

}  // namespace

std::filesystem::path daemon_health_path() { return core::data_dir() / "daemon-health.json"; }

std::string health_record_text(std::uint32_t count) {
  return std::string("{\"") + kKey + "\":" + std::to_string(count) + "}";
}

std::uint32_t parse_failed_start_count(std::string_view text) {
  // The record is ours: a key given twice is a damaged file, not a choice between two values.
  auto parsed = base::parse_json_rejecting_duplicates(text, base::DuplicateKeys::TopLevelOnly);
  if (!parsed.value) return 0;
  const auto& v = *parsed.value;
  if (v.is_object()) {
    auto it = v.find(kKey);
    return it == v.end() ? 0 : as_count(*it);
  }
  if (v.is_array() && v.size() == 1) return as_count(v[0]);
  return 0;
}

void write_daemon_health(const std::filesystem::path& path, std::uint32_t count) {
  // It sits beside the daemon's token: private, and never seen half-written.
  (void)base::write_file_atomically(path, health_record_text(count), {.mode = 0600, .create_parents = true});
}

void write_daemon_health(std::uint32_t count) { write_daemon_health(daemon_health_path(), count); }

std::uint32_t load_failed_start_count(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  return parse_failed_start_count(text.str());
}

std::uint32_t load_failed_start_count() { return load_failed_start_count(daemon_health_path()); }

}  // namespace quenzar::daemon
