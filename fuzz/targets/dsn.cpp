// The error-report address: any text is accepted or refused with a reason, never thrown; an
// accepted address yields a post URL and an auth header made only of the narrow characters a
// request line and a header take (nothing to inject), no path step that climbs; and the parts,
// written back as an address, parse to the same parts.
#include "fuzz/check.hpp"

#include "platform/reports/dsn.hpp"

namespace {

bool narrow(std::string_view s, std::string_view also) {
  for (unsigned char c : s)
    if (!(std::isalnum(c) || also.find(static_cast<char>(c)) != std::string_view::npos)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenzar::reports;
  const auto text = quenzar::fuzz::as_text(data, size);
  const auto dsn = parse_dsn(text);
  if (!dsn) {
    FUZZ_CHECK(!dsn.error().message().empty(), "a refusal without a reason");
    return 0;
  }
  const std::string url = dsn->envelope_url();
  FUZZ_CHECK(narrow(url, ":/.-_~[]"), "the post URL {:?} holds other characters", url);
  const std::string path = url.substr(url.find('/', url.find("://") + 3));
  FUZZ_CHECK(path.find("/.") == std::string::npos && path.find("//") == std::string::npos,
             "the post URL {:?} has an empty or dotted step", url);
  FUZZ_CHECK(narrow(dsn->public_key, "-_"), "key {:?}", dsn->public_key);
  const std::string header = dsn->auth_header("quenzar/1.0");
  FUZZ_CHECK(header == "Sentry sentry_version=7, sentry_client=quenzar/1.0, sentry_key=" + dsn->public_key,
             "header {:?}", header);

  const std::string again = dsn->scheme + "://" + dsn->public_key + "@" + dsn->host +
                            (dsn->port.empty() ? "" : ":" + dsn->port) + dsn->prefix + "/" + dsn->project_id;
  const auto reparsed = parse_dsn(again);
  FUZZ_CHECK(reparsed && reparsed->envelope_url() == url && reparsed->public_key == dsn->public_key,
             "{:?} written back as {:?} does not read the same", std::string(text), again);
  return 0;
}
