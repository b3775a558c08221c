// Listing the ALSA host's capture and playback devices: hint names kept when the device opens and offers a format.
#include "apps/desktop/audio/alsa_devices.hpp"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <memory>

namespace quenzar::audio {

namespace {

// Owns the array ALSA allocates for the hints, so the error return and the normal end of
// alsa_hint_names both release it. Strings read from a hint are separate allocations, which
// take_hint frees itself.
struct HintList {
  void** hints = nullptr;
  ~HintList() {
    if (hints) snd_device_name_free_hint(hints);
  }
};

// An absent id comes back as an empty string, so callers treat absent and empty alike.
std::string take_hint(void* hint, const char* id) {
  char* v = snd_device_name_get_hint(hint, id);
  if (!v) return {};
  std::string s(v);
  std::free(v);
  return s;
}

snd_pcm_stream_t to_stream(DeviceDirection d) {
  return d == DeviceDirection::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

// A hint without IOID serves both directions.
const char* other_only(DeviceDirection d) { return d == DeviceDirection::Input ? "Output" : "Input"; }

}  // namespace

Result<std::vector<std::string>> alsa_hint_names(DeviceDirection direction) {
  HintList list;
  if (int r = snd_device_name_hint(-1, "pcm", &list.hints); r < 0)
    return Error(snd_strerror(r)).context("alsa: list devices");
  std::vector<std::string> names;
  // ALSA ends the array with a null pointer; there is no count.
  for (void** h = list.hints; *h; ++h) {
    std::string name = take_hint(*h, "NAME");
    // For Input, a hint marked "Output" is skipped; "Input" passes, and so does a missing IOID,
    // whose empty string never equals the other direction's name.
    if (name.empty() || take_hint(*h, "IOID") == other_only(direction)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

bool alsa_offers_configuration(const std::string& name, DeviceDirection direction) {
  snd_pcm_t* raw = nullptr;
  // With SND_PCM_NONBLOCK a busy device fails the open at once, so it counts as not offered.
  if (snd_pcm_open(&raw, name.c_str(), to_stream(direction), SND_PCM_NONBLOCK) < 0) return false;
  std::unique_ptr<snd_pcm_t, int (*)(snd_pcm_t*)> pcm(raw, snd_pcm_close);
  snd_pcm_hw_params_t* hw;
  // This memory is on the stack and ends with this function, so it needs no free and must not be
  // returned.
  snd_pcm_hw_params_alloca(&hw);
  // This only fills in the range of possible configurations; none is applied to the device.
  return snd_pcm_hw_params_any(pcm.get(), hw) >= 0;
}

Result<std::vector<std::string>> alsa_device_names(DeviceDirection direction) {
  auto names = alsa_hint_names(direction);
  if (!names) return names.error();
  std::vector<std::string> kept;
  for (auto& name : names.value())
    if (alsa_offers_configuration(name, direction)) kept.push_back(std::move(name));
  return kept;
}

}  // namespace quenzar::audio
