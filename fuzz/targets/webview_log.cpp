// Log lines the page sends with "hud:log": decoding any text never throws; a payload given as text
// and the same payload already parsed decode alike, except that the text alone can show a member
// given twice, which is refused; the level is one of the four the log knows.
#include "fuzz/check.hpp"

#include "apps/desktop/shell/webview_log.hpp"
#include "platform/base/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using json = nlohmann::json;
  using namespace quenzar;
  const auto text = fuzz::as_text(data, size);
  const auto from_text = shell::decode_webview_log_text(text);
  const json plain = json::parse(text.begin(), text.end(), nullptr, false);
  const auto top_level = base::parse_json_rejecting_duplicates(text, base::DuplicateKeys::TopLevelOnly);

  if (plain.is_discarded()) {
    FUZZ_CHECK(!from_text, "a payload that is not JSON decoded");
    return 0;
  }
  const auto from_value = shell::decode_webview_log_value(plain);
  if (!top_level.value) {
    FUZZ_CHECK(!from_text, "a payload naming a member twice decoded");
  } else {
    FUZZ_CHECK(from_text.has_value() == from_value.has_value(), "text and value decode differently");
    if (from_text)
      FUZZ_CHECK(from_text->level == from_value->level && from_text->message == from_value->message,
                 "text and value give different lines");
  }
  if (from_text) {
    const auto level = shell::webview_log_level(from_text->level);
    FUZZ_CHECK(level >= log::Level::Error && level <= log::Level::Debug, "level out of range");
    FUZZ_CHECK((level == log::Level::Debug) ==
                   (from_text->level != "error" && from_text->level != "warn" && from_text->level != "info"),
               "level {:?} maps to the wrong level", from_text->level);
  }
  return 0;
}
