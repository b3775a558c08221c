// The UTF-8 helpers, three decoders written separately (the program's, the addon relay's and the
// addon database's) against each other: they agree on what is valid, the database's error names the
// same place and length as the program's decoder, lossy text is valid and stable, percent decoding
// undoes percent encoding, and both white-space trims cut the same characters.
#include "fuzz/check.hpp"

#include "platform/base/text.hpp"
#include "sqlcipher/utf8_text.hpp"
#include "stt_relay/ws_frame.hpp"

namespace {

using namespace quenzar;

// What the database's check must say about `s`, read from the program's decoder.
std::optional<std::string> expected_error(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = base::utf8_step(s, i);
    if (step.length > 0) {
      i += step.length;
      continue;
    }
    const auto lead = static_cast<unsigned char>(s[i]);
    const bool valid_lead = lead >= 0xC2 && lead <= 0xF4;
    if (valid_lead && i + step.bad == s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(step.bad) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

std::string percent_encode_all(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("%{:02X}", c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::as_text(data, size);
  const bool valid = base::is_valid_utf8(bytes);
  FUZZ_CHECK(relay::valid_utf8(std::span(data, size)) == valid, "the relay's check disagrees ({})", valid);
  const auto checked = addon::db::check_utf8(bytes);
  const auto db_error = checked.ok() ? std::nullopt : std::optional<std::string>(checked.error());
  FUZZ_CHECK(db_error == expected_error(bytes), "the database says {:?}, the program's decoder {:?}",
             db_error.value_or("valid"), expected_error(bytes).value_or("valid"));

  const std::string lossy = base::to_utf8_lossy(bytes);
  FUZZ_CHECK(base::is_valid_utf8(lossy), "lossy text is not UTF-8");
  FUZZ_CHECK(valid == (lossy == bytes), "lossy conversion changed valid text or kept invalid text");
  FUZZ_CHECK(base::to_utf8_lossy(lossy) == lossy, "lossy conversion is not stable");

  const std::string decoded = base::percent_decode_lossy(bytes);
  FUZZ_CHECK(base::is_valid_utf8(decoded), "percent decoding gave bytes that are not UTF-8");
  if (bytes.find('%') == std::string_view::npos)
    FUZZ_CHECK(decoded == lossy, "decoding without escapes changed the text");
  FUZZ_CHECK(base::percent_decode_lossy(percent_encode_all(lossy)) == lossy, "percent decoding does not undo encoding");

  const auto trimmed = base::trim_unicode_whitespace(lossy);
  FUZZ_CHECK(addon::db::trim_unicode_space(lossy) == trimmed, "the two trims cut different characters");
  FUZZ_CHECK(base::trim_unicode_whitespace(trimmed) == trimmed, "a second trim cuts more");
  FUZZ_CHECK(lossy.find(trimmed) != std::string::npos, "the trim is not a part of the text");
  return 0;
}
