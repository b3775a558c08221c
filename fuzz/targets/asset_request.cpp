// The app-content scheme over the program's own embedded files: any URI is answered without an
// exception; a served body is the content of the table entry that was looked up; no header value
// can hold a line break; log lines are UTF-8 text; and a query or fragment never changes the answer.
#include "fuzz/check.hpp"

#include "apps/desktop/config/app_settings.hpp"
#include "apps/desktop/config/build_app_context.hpp"
#include "apps/desktop/config/embedded_web_assets.hpp"
#include "platform/base/text.hpp"
#include "platform/webview/asset_protocol.hpp"

namespace {

using namespace quenzar;
constexpr std::string_view kOrigin = "quenzar-app://localhost";

struct Fixture {
  fw::AppSettings settings = config::to_app_settings(config::build_app_context(config::embedded_web_assets()));
  std::string last_found;  // the key of the last look-up that found a file
  fw::AssetSource recording;

  Fixture() {
    recording.script_hashes = settings.assets.script_hashes;
    recording.lookup = [this](std::string_view key) {
      auto bytes = settings.assets.lookup(key);
      if (bytes) last_found = std::string(key);
      return bytes;
    };
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

QZ_FUZZ_SET_UP(fixture())

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& f = fixture();
  auto input = fuzz::as_text(data, size);
  // First byte 'r': the URI as given; otherwise a path under the app origin, where the files are.
  std::string uri;
  if (!input.empty() && input[0] == 'r')
    uri = std::string(input.substr(1));
  else
    uri = std::string(kOrigin) + std::string(input);

  f.last_found.clear();
  const fw::AssetResponse r = fw::map_asset_request(f.recording, f.settings.csp, kOrigin, uri);
  for (const auto& line : r.log) FUZZ_CHECK(base::is_valid_utf8(line.text), "log line is not UTF-8");
  FUZZ_CHECK(header_safe(r.content_type) && !r.content_type.empty(), "content type {:?}", r.content_type);
  if (r.csp_header) FUZZ_CHECK(header_safe(*r.csp_header), "policy header {:?}", *r.csp_header);
  if (r.status == 200) {
    FUZZ_CHECK(!f.last_found.empty() && f.settings.assets.lookup(f.last_found) == r.body,
               "the body is not the content of {:?}", f.last_found);
    FUZZ_CHECK(r.allow_origin == std::string(kOrigin), "allow-origin {:?}", r.allow_origin.value_or("none"));
    FUZZ_CHECK(r.csp_header.has_value() == (f.settings.csp && f.last_found.ends_with(".html")), "policy header on {:?}",
               f.last_found);
  } else {
    FUZZ_CHECK(r.status == 500 && f.last_found.empty() && r.body.starts_with("asset not found: "), "status {} for {:?}",
               r.status, uri);
  }

  if (uri.find_first_of("?#") == std::string::npos) {
    const std::string found = f.last_found;
    const auto with_query = fw::map_asset_request(f.recording, f.settings.csp, kOrigin, uri + "?x=%2F#y");
    FUZZ_CHECK(with_query.status == r.status && with_query.body == r.body && f.last_found == found,
               "a query changed the answer for {:?}", uri);
  }
  return 0;
}
