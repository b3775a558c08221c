// The capture configuration that a page hands to audio_start: decoding any text never throws; the
// text and the already-parsed value give the same record; the record written out again decodes to
// itself; the meeting log's copy of it is JSON; and the relay request built from it cannot be split.
#include "fuzz/check.hpp"
#include "fuzz/relay_request_checks.hpp"

#include "apps/desktop/audio/capture_config.hpp"
#include "apps/desktop/audio/pipeline.hpp"

namespace {

using json = nlohmann::json;
using quenzar::audio::CaptureConfig;

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json written(const CaptureConfig& c) {
  return json{{"server_url", c.server_url},
              {"auth_token", c.auth_token},
              {"session_id", c.session_id},
              {"mic_device", opt(c.mic_device)},
              {"record_output_path", opt(c.record_output_path)},
              {"language", opt(c.language)},
              {"model", opt(c.model)},
              {"title", opt(c.title)},
              {"speaker_count", c.speaker_count ? json(*c.speaker_count) : json(nullptr)},
              {"room_speakers", c.room_speakers},
              {"diarize", c.diarize},
              {"diarize_model", opt(c.diarize_model)},
              {"keyterm", c.keyterm},
              {"provider_config", opt(c.provider_config)},
              {"meeting_url", opt(c.meeting_url)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quenzar::fuzz::as_text(data, size);
  const auto config = quenzar::audio::decode_capture_config_text(text);
  if (!config) return 0;
  const CaptureConfig& c = config.value();

  const json plain = json::parse(text.begin(), text.end());
  const auto from_value = quenzar::audio::decode_capture_config(plain);
  FUZZ_CHECK(from_value && written(from_value.value()) == written(c), "text and value decode differently");

  const json out = written(c);
  const auto again = quenzar::audio::decode_capture_config_text(out.dump());
  FUZZ_CHECK(again && written(again.value()) == out, "the record written out decodes differently: {}", out.dump());

  const json logged = json::parse(quenzar::audio::session_config_json(c), nullptr, false);
  FUZZ_CHECK(logged.is_object() && !logged.contains("auth_token"),
             "the meeting log's copy is not JSON without the token");
  (void)quenzar::audio::provider_settings_line(c);

  quenzar::fuzz::check_relay_request(c, c.auth_token, quenzar::audio::build_relay_request(c, c.auth_token));
  return 0;
}
