// The daemon's health record: any file content gives a count without an exception; a count other
// than 0 is the record's own number exactly as the file wrote it (one member of an object, or the
// one element of an array); and every count written reads back the same.
#include "fuzz/check.hpp"

#include "apps/desktop/daemon/health_record.hpp"
#include "platform/base/strict_json.hpp"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenzar;
  const auto text = fuzz::as_text(data, size);
  const std::uint32_t count = daemon::parse_failed_start_count(text);
  if (count != 0) {
    const auto strict = base::parse_json_rejecting_duplicates(text, base::DuplicateKeys::TopLevelOnly);
    FUZZ_CHECK(strict.value.has_value(), "a count {} from text that is not a record", count);
    const auto& v = *strict.value;
    const nlohmann::json* number = nullptr;
    if (v.is_object() && v.contains("consecutive_failed_starts")) number = &v["consecutive_failed_starts"];
    if (v.is_array() && v.size() == 1) number = &v[0];
    FUZZ_CHECK(number && number->is_number_integer() && number->dump() == std::to_string(count),
               "count {} read from {}", count, v.dump());
  }
  std::uint32_t made = 0;
  std::memcpy(&made, data, std::min(size, sizeof made));
  FUZZ_CHECK(daemon::parse_failed_start_count(daemon::health_record_text(made)) == made, "{} does not read back", made);
  return 0;
}
