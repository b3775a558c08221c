// The daemon's local IPC: a message carrying outside text (a deep link's URL, a token) is written
// as UTF-8 JSON that reads back to that text (bytes that are not UTF-8 replaced, never thrown);
// its masked frame unmasks to exactly the message, with the length in its shortest form; and the
// daemon's state frame, as the daemon writes it, gives back the version it names.
#include "fuzz/check.hpp"

#include "apps/desktop/daemon/ipc_protocol.hpp"
#include "platform/base/text.hpp"

#include <array>

namespace {

using json = nlohmann::json;
using namespace quenzar;

// One final masked text frame read per RFC 6455; the payload, or nothing when `frame` is not one.
std::optional<std::string> unmask(std::string_view frame) {
  if (frame.size() < 2 || static_cast<unsigned char>(frame[0]) != 0x81) return std::nullopt;
  const auto second = static_cast<unsigned char>(frame[1]);
  if ((second & 0x80) == 0) return std::nullopt;
  std::uint64_t length = second & 0x7F;
  std::size_t at = 2;
  const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (frame.size() < at + extra + 4) return std::nullopt;
  if (extra) {
    length = 0;
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(frame[at + i]);
    // The shortest form: 126 only from 126 bytes, 127 only from 65,536.
    if (length < (extra == 2 ? 126u : 65536u)) return std::nullopt;
    at += extra;
  }
  const auto key = frame.substr(at, 4);
  at += 4;
  if (frame.size() - at != length) return std::nullopt;
  std::string payload(frame.substr(at));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // outside text (a URL, a token), a version, then a frame's opcode ("long": text, and long frames
  // of ours are built too) and payload as the daemon may send
  const auto f = fuzz::fields(fuzz::as_text(data, size), 4);
  const std::string outside(f[0]);

  const std::string callback = daemon::daemon_message_text(daemon::oauth_callback_message(outside));
  FUZZ_CHECK(base::is_valid_utf8(callback), "the message is not UTF-8");
  const json back = json::parse(callback, nullptr, false);
  FUZZ_CHECK(back.is_object() && back.size() == 2 && back["type"] == "auth:oauth-callback" && back["url"].is_string(),
             "the message reads back as {}", callback);
  if (base::is_valid_utf8(outside)) FUZZ_CHECK(back["url"] == outside, "the URL did not come through");
  FUZZ_CHECK(callback.find_first_of("\r\n") == std::string::npos, "a line break in {}", callback);

  const std::string auth = daemon::auth_message(outside);
  const auto payload = unmask(daemon::masked_text_frame(auth));
  FUZZ_CHECK(payload && *payload == auth, "the auth frame does not unmask to its message");
  // The longer length forms, on request only: a frame of 64 KiB is slow to build under the sanitizers.
  if (f[2].starts_with("long")) {
    const std::string text = std::string(126 + (outside.size() % 3) * 65410 - outside.size() % 2, 'x') + outside;
    FUZZ_CHECK(unmask(daemon::masked_text_frame(text)) == text, "a frame of {} bytes does not unmask", text.size());
  }

  const std::string version(f[1]);
  const std::string state = daemon::daemon_message_text({{"type", "app:state"}, {"version", version}, {"x", outside}});
  const auto read = daemon::read_state_frame(1, state);
  FUZZ_CHECK(read.is_state, "the daemon's own state frame {} is not seen", state);
  if (base::is_valid_utf8(version) && version.find_first_of("\"\\") == std::string::npos &&
      std::none_of(version.begin(), version.end(), [](unsigned char c) { return c < 0x20; }))
    FUZZ_CHECK(read.version == version, "version {:?} read as {:?}", version, read.version.value_or("none"));

  const int opcode = f[2].empty() || f[2].starts_with("long") ? 1 : static_cast<unsigned char>(f[2][0]) & 0x0F;
  const auto any = daemon::read_state_frame(opcode, f[3]);
  if (any.is_state) FUZZ_CHECK(opcode == 1 && base::is_valid_utf8(f[3]), "a state from opcode {}", opcode);
  if (any.version)
    FUZZ_CHECK(any.is_state && any.version->find('"') == std::string::npos, "version {:?}", *any.version);
  return 0;
}
