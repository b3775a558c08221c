// Meeting URLs and browser window titles, as the detector reads them from other programs. Any
// text classifies without a fault, and the answers keep their own rules: only a meeting has an
// id; letter case and surrounding white space do not change a URL's answer; a meeting identity
// exists exactly for a meeting URL and names its service; a title's Meet URL is itself a Meet
// meeting with the title's id; and an unread-count prefix "(n) " does not change a title's answer.
#include "fuzz/check.hpp"

#include "apps/desktop/detection/meeting_service.hpp"
#include "platform/base/text.hpp"

namespace {

using namespace quenzar::detection;

std::string show(const std::optional<ServiceMatch>& m) {
  if (!m) return "nothing";
  return fmt::format("{} {} {}", m->service, m->is_meeting, m->meeting_id.value_or("-"));
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string identity_prefix(std::string service) {
  for (char& c : service) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '-';
  }
  return service + ":";
}

void check_url(std::string_view url) {
  const auto m = classify_meeting_url(url);
  if (m) {
    FUZZ_CHECK(!m->service.empty(), "a match without a service for {:?}", url);
    FUZZ_CHECK(m->is_meeting || !m->meeting_id, "{:?} is no meeting but has the id {:?}", url, *m->meeting_id);
  }
  const std::string upper = ascii_upper(url);
  FUZZ_CHECK(show(classify_meeting_url(upper)) == show(m), "{:?} gives {}, in upper case {}", url, show(m),
             show(classify_meeting_url(upper)));
  const std::string padded = " \t\u3000" + std::string(url) + "\n\u2003";
  FUZZ_CHECK(show(classify_meeting_url(padded)) == show(m), "{:?} gives {}, with white space around {}", url, show(m),
             show(classify_meeting_url(padded)));

  const auto identity = meeting_identity(url);
  FUZZ_CHECK(identity.has_value() == (m && m->is_meeting), "{:?}: identity {:?} for {}", url, identity.value_or("none"),
             show(m));
  if (identity)
    FUZZ_CHECK(identity->starts_with(identity_prefix(m->service)), "{:?}: identity {:?} for {}", url, *identity,
               show(m));
}

void check_title(std::string_view title) {
  const auto t = classify_window_title(title);
  if (t && t->url) {
    const auto m = classify_meeting_url(*t->url);
    FUZZ_CHECK(t->is_meeting && t->service == "Google Meet", "{:?} gives a URL without a Meet meeting", title);
    FUZZ_CHECK(m && m->service == "Google Meet" && m->is_meeting && m->meeting_id == t->meeting_id,
               "{:?} gives the URL {:?}, which classifies as {}", title, *t->url, show(m));
  }
  if (t) FUZZ_CHECK(t->is_meeting || (!t->meeting_id && !t->url), "{:?}: no meeting, yet an id or URL", title);
  // A title the window manager shows with an unread count in front is the same title.
  if (!title.empty() && title.front() != '(' && quenzar::base::trim_unicode_whitespace(title) == title) {
    const auto counted = classify_window_title("(12) " + std::string(title));
    FUZZ_CHECK(counted == t, "{:?}: with an unread count in front the answer changes", title);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // a URL, then a window title; each is also tried as the other
  const auto f = quenzar::fuzz::fields(quenzar::fuzz::as_text(data, size), 2);
  for (std::string_view text : f) {
    check_url(text);
    check_title(text);
  }
  return 0;
}
