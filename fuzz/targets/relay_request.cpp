// The program's relay upgrade request from any URL, token and capture fields: it is refused with a
// reason, or it writes no byte that could end a line of the request, and every value it carries in
// the query decodes back to what was configured.
#include "fuzz/check.hpp"
#include "fuzz/relay_request_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // url, token, session, language, model, title, diarize_model, provider_config, meeting_url, key terms
  const auto f = quenzar::fuzz::fields(quenzar::fuzz::as_text(data, size), 10);
  quenzar::audio::CaptureConfig c;
  c.server_url = f[0];
  c.session_id = f[2];
  const auto optional = [](std::string_view v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
  c.language = optional(f[3]);
  c.model = optional(f[4]);
  c.title = optional(f[5]);
  c.diarize_model = optional(f[6]);
  c.provider_config = optional(f[7]);
  c.meeting_url = optional(f[8]);
  std::string_view terms = f[9];
  while (!terms.empty()) {
    const auto cut = terms.find('\n');
    c.keyterm.emplace_back(terms.substr(0, cut));
    terms.remove_prefix(cut == std::string_view::npos ? terms.size() : cut + 1);
  }
  c.speaker_count = c.keyterm.size() % 3 == 1 ? std::optional<std::uint32_t>(2) : std::nullopt;
  c.room_speakers = c.keyterm.size() % 2 == 1;
  quenzar::fuzz::check_relay_request(c, f[1], quenzar::audio::build_relay_request(c, f[1]));
  return 0;
}
