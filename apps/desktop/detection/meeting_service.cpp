// The known meeting services' hosts and URL shapes (Google Meet, Zoom, Teams, Webex, Jitsi and
// others), and the classifiers of URLs and browser window titles built on them.
#include "apps/desktop/detection/meeting_service.hpp"

#include "platform/base/text.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <vector>

namespace quenzar::detection {

namespace {

// The services' public web addresses, all in one place.
namespace host {
// Decides from text alone which service a URL or window title belongs to and whether it is a
// meeting. classify_meeting_url has parse_url lowercase the URL and split it into host, path
// segments and query, picks the service by host, and lets that service's path rules find the id.
// classify_window_title builds a URL from a Google Meet title and sends it through the same rules;
// other titles give only a service name. meeting_identity reduces a classified URL to one
// comparable string.
constexpr std::string_view kGoogleMeet = "meet.google.com";
constexpr std::array<std::string_view, 2> kZoom = {"zoom.us", "zoomgov.com"};
constexpr std::array<std::string_view, 2> kTeams = {"teams.microsoft.com", "teams.live.com"};
// Also a subdomain of the first kTeams entry, so classify_meeting_url sends it to teams(), which
// tells it apart by this exact name.
constexpr std::string_view kTeamsVisitor = "visitor.teams.microsoft.com";
constexpr std::string_view kWebex = "webex.com";
constexpr std::string_view kJitsiMeet = "meet.jit.si";
constexpr std::string_view kJitsiProject = "jitsi.org";
constexpr std::string_view kWhereby = "whereby.com";
constexpr std::string_view kBlueJeans = "bluejeans.com";
constexpr std::string_view kGoToMeetingShort = "gotomeet.me";
constexpr std::string_view kGoToMeeting = "gotomeeting.com";
constexpr std::string_view kAmazonChime = "chime.aws";
constexpr std::string_view kDiscord = "discord.com";
constexpr std::string_view kSlack = "slack.com";
}  // namespace host

using Segments = std::vector<std::string_view>;

// The views point into `text`, so the record is filled in place and never moved: a moved
// short string (within the small-string buffer) would leave them pointing at the old one.
struct ParsedUrl {
  ParsedUrl() = default;
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  std::string text;  // lowercased and trimmed
  std::string_view host;
  std::string_view query;  // from the first "?" or "#", that character included
  Segments segments;
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The whole text in lower case, non-ASCII letters too (a Kelvin sign in a host is a "k"). ASCII is
// lowered first and by hand: GLib lowers "I" to a dotless i under a Turkic locale, which GTK may
// have set. Text that is not UTF-8 has only its ASCII letters lowered.
std::string lowercase(std::string_view s) {
  std::string ascii = ascii_lower(s);
  // The check also fails on an embedded NUL, so the C string made below is never cut short by one.
  if (!g_utf8_validate_len(ascii.data(), ascii.size(), nullptr)) return ascii;
  gchar* lowered = g_utf8_strdown(ascii.data(), static_cast<gssize>(ascii.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// False for empty text, so a missing segment, which seg() gives as an empty view, never passes for
// a numeric id.
bool is_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit); }

bool host_is_in(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The dot before the domain is required: "us.zoom.us" is in "zoom.us", but "notzoom.us" is not,
  // since the character before the match is "t".
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool is_scheme_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

bool parse_url(std::string_view url, ParsedUrl& p) {
  // The views in `p` point into this string, so it must be set before they are taken and left
  // alone afterwards.
  p.text = std::string(base::trim_unicode_whitespace(lowercase(url)));
  if (p.text.empty()) return false;
  std::string_view rest = p.text;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, sep);
    if (std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) rest.remove_prefix(sep + 3);
  }
  std::string_view locator = rest;
  // The query is cut off before the path is split, so a "/" or "@" inside it cannot change the
  // host or the segments. It keeps the fragment too, where teams() looks for a meeting path.
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) {
    p.query = rest.substr(q);
    locator = rest.substr(0, q);
  }
  std::string_view authority = locator, path;
  if (auto slash = locator.find('/'); slash != std::string_view::npos) {
    authority = locator.substr(0, slash);
    path = locator.substr(slash);
  }
  // The host follows the last "@" of the authority; what stands before it is user information. The
  // port goes next.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  p.host = authority.substr(0, authority.find(':'));
  if (p.host.empty() || p.host.find('.') == std::string_view::npos) return false;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Empty pieces are skipped, so "/j//123/" gives the segments "j" and "123", and the rules can
    // count on positions.
    if (j > i) p.segments.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return true;
}

std::string_view seg(const Segments& s, std::size_t i) { return i < s.size() ? s[i] : std::string_view(); }

// A meeting may have no id: the URL shows a call but not which one. The id is copied, so it may be
// a view into a ParsedUrl or a temporary.
ServiceMatch meeting(std::string_view service, std::optional<std::string_view> id) {
  return {id ? std::optional<std::string>(std::string(*id)) : std::nullopt, std::string(service), true};
}
ServiceMatch not_meeting(std::string_view service) { return {std::nullopt, std::string(service), false}; }

// "abc-defg-hij": three ASCII letter-or-digit groups of 3, 4 and 3.
bool is_meet_code(std::string_view s) {
  if (s.size() != 12 || s[3] != '-' || s[8] != '-') return false;
  for (std::size_t i : {0, 1, 2, 4, 5, 6, 7, 9, 10, 11})
    if (!is_ascii_alnum(s[i])) return false;
  return true;
}

ServiceMatch google_meet(const Segments& s) {
  if (is_meet_code(seg(s, 0))) return meeting("Google Meet", s[0]);
  // The id keeps the "lookup/" prefix, so a lookup name cannot be taken for a meeting code of the
  // same text.
  if (seg(s, 0) == "lookup" && s.size() > 1) return meeting("Google Meet", "lookup/" + std::string(s[1]));
  return not_meeting("Google Meet");
}

ServiceMatch zoom(const Segments& s) {
  const auto s0 = seg(s, 0), s1 = seg(s, 1), s2 = seg(s, 2);
  // These forms need a numeric id, so a bare "/j" is not a meeting. "/wc/join/123" fails the next
  // test, because "join" is not a number, and gets "123" from the one after; a "my" link takes any
  // name.
  if ((s0 == "j" || s0 == "s" || s0 == "w") && is_digits(s1)) return meeting("Zoom", s1);
  if (s0 == "wc" && is_digits(s1)) return meeting("Zoom", s1);
  if (s0 == "wc" && s1 == "join" && is_digits(s2)) return meeting("Zoom", s2);
  if (s0 == "my" && s.size() > 1) return meeting("Zoom", s1);
  if (s0 == "meetings" && is_digits(s1) && s2 == "invitations") return meeting("Zoom", s1);
  return not_meeting("Zoom");
}

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; the segment as it stands when the decoded bytes are not UTF-8.
std::string percent_decoded_or_raw(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the "%", so a cut-off one such as "%3" stays as it is.
    // "19%3ameeting" becomes "19:meeting": 3 * 16 + 10 is 58, the code of ":".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return base::is_valid_utf8(out) ? out : std::string(s);
}

ServiceMatch teams(const ParsedUrl& u) {
  const Segments& s = u.segments;
  if (u.host == host::kTeamsVisitor) {
    return seg(s, 0) == "webrtc-svc" ? meeting("Microsoft Teams", std::nullopt) : not_meeting("Microsoft Teams");
  }
  // The marker segment may stand at any depth, so "/l/meetup-join/x" matches at index 1. "meet"
  // counts only before a number; otherwise the search goes on.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == "meetup-join") {
      if (i + 1 >= s.size()) return meeting("Microsoft Teams", std::nullopt);
      ServiceMatch m = meeting("Microsoft Teams", std::nullopt);
      m.meeting_id = percent_decoded_or_raw(s[i + 1]);
      return m;
    }
    if (s[i] == "meet" && is_digits(seg(s, i + 1))) return meeting("Microsoft Teams", s[i + 1]);
  }
  if ((seg(s, 0) == "dl" && seg(s, 1) == "launcher") || seg(s, 0) == "light-meetings")
    return meeting("Microsoft Teams", std::nullopt);
  constexpr std::string_view kMeetPath = "/meet/";
  // The path may be in the fragment, out of reach of the segments. With
  // "?meetingjoin=true#/meet/123?p=x" the text after the marker is "123?p=x", and its leading
  // digits give the id "123". Without digits it is still a meeting, with no id.
  const bool has_meet_path = u.query.find(kMeetPath) != std::string_view::npos;
  if (u.query.find("meetingjoin=true") != std::string_view::npos || has_meet_path) {
    if (!has_meet_path) return meeting("Microsoft Teams", std::nullopt);
    std::string_view after = u.query.substr(u.query.find(kMeetPath) + kMeetPath.size());
    after = after.substr(0, after.find(kMeetPath));
    std::size_t n = 0;
    while (n < after.size() && is_ascii_digit(after[n])) ++n;
    return meeting("Microsoft Teams", n > 0 ? std::optional<std::string_view>(after.substr(0, n)) : std::nullopt);
  }
  return not_meeting("Microsoft Teams");
}

ServiceMatch webex(const ParsedUrl& u) {
  const Segments& s = u.segments;
  if (std::find(s.begin(), s.end(), "j.php") != s.end() && u.query.find("mtid=") != std::string_view::npos)
    return meeting("Webex", std::nullopt);
  // Stops one short of the end so that s[i + 1] exists: "/meet/room1" gives "room1", while a path
  // that ends in "meet" is no meeting.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == "meet" || s[i] == "join") return meeting("Webex", s[i + 1]);
  }
  return not_meeting("Webex");
}

// Both arguments are evaluated before the condition is tested, so callers pass seg(), which is
// valid on an empty path, and not s[0].
ServiceMatch meeting_if(bool condition, std::string_view service, std::string_view id) {
  return condition ? meeting(service, id) : not_meeting(service);
}

bool in_any(std::string_view h, const std::array<std::string_view, 2>& domains) {
  return host_is_in(h, domains[0]) || host_is_in(h, domains[1]);
}

}  // namespace

std::optional<ServiceMatch> classify_meeting_url(std::string_view url) {
  ParsedUrl u;
  if (!parse_url(url, u)) return std::nullopt;
  const std::string_view h = u.host;
  const Segments& s = u.segments;
  // This host must match exactly; services tested with host_is_in or in_any accept subdomains as
  // well.
  if (h == host::kGoogleMeet) return google_meet(s);
  if (in_any(h, host::kZoom)) return zoom(s);
  if (in_any(h, host::kTeams)) return teams(u);
  if (host_is_in(h, host::kWebex)) return webex(u);
  if (h == host::kJitsiMeet) return meeting_if(!s.empty(), "Jitsi", seg(s, 0));
  if (host_is_in(h, host::kJitsiProject)) return not_meeting("Jitsi");
  // Exactly one segment is a room; a deeper path is another page of the site.
  if (host_is_in(h, host::kWhereby)) return meeting_if(s.size() == 1, "Whereby", seg(s, 0));
  if (host_is_in(h, host::kBlueJeans)) return meeting_if(is_digits(seg(s, 0)), "BlueJeans", seg(s, 0));
  if (host_is_in(h, host::kGoToMeetingShort)) return meeting_if(!s.empty(), "GoToMeeting", seg(s, 0));
  if (host_is_in(h, host::kGoToMeeting))
    return meeting_if(seg(s, 0) == "join" && s.size() > 1, "GoToMeeting", seg(s, 1));
  if (host_is_in(h, host::kAmazonChime)) return meeting_if(is_digits(seg(s, 0)), "Amazon Chime", seg(s, 0));
  // Discord and Slack URLs name the service but never count as a meeting, so meeting_identity
  // gives nothing for them.
  if (host_is_in(h, host::kDiscord)) return not_meeting("Discord");
  if (host_is_in(h, host::kSlack)) return not_meeting("Slack Huddle");
  return std::nullopt;
}

std::optional<TitleMatch> classify_window_title(std::string_view raw) {
  std::string_view title = base::trim_unicode_whitespace(raw);
  // An unread-count prefix such as "(3) ".
  if (title.starts_with("(")) {
    // For "(3) Meet - x" the bracket closes at 2, the text between is "3", and 4 characters go. A
    // prefix such as "(draft) " is not a number and stays.
    if (auto close = title.find(") ", 1); close != std::string_view::npos && is_digits(title.substr(1, close - 1)))
      title.remove_prefix(close + 2);
  }
  for (std::string_view prefix : {"Meet - ", "Meet \u2013 ", "Meet \u2014 "}) {
    if (!title.starts_with(prefix)) continue;
    std::string_view rest = title.substr(prefix.size());
    std::string_view code = rest.substr(0, base::find_unicode_white_space(rest));
    std::string url = "https://" + std::string(host::kGoogleMeet) + "/" + std::string(code);
    // The first word goes through the URL rules, so a title and a link accept the same codes.
    // "Meet - Weekly sync" tries "Weekly", which is no code, and reports Google Meet without a
    // meeting or URL.
    auto m = classify_meeting_url(url);
    if (m && m->service == "Google Meet" && m->is_meeting) return TitleMatch{m->meeting_id, "Google Meet", true, url};
    return TitleMatch{std::nullopt, "Google Meet", false, std::nullopt};
  }
  auto named = [](std::string_view service) {
    return TitleMatch{std::nullopt, std::string(service), false, std::nullopt};
  };
  if (title.size() > 10 && title.starts_with("Google Meet")) return named("Google Meet");
  // Searched for anywhere, as other text comes before the bar: "Chat | Microsoft Teams".
  if (title.find("| Microsoft Teams") != std::string_view::npos) return named("Microsoft Teams");
  if (title.size() > 11 && title.starts_with("Zoom Meeting")) return named("Zoom");
  if (title.size() < 5) return std::nullopt;
  if (title.starts_with("Webex") || (title.size() > 10 && title.starts_with("Cisco Webex"))) return named("Webex");
  return std::nullopt;
}

std::optional<std::string> meeting_identity(std::string_view url) {
  auto m = classify_meeting_url(url);
  if (!m || !m->is_meeting) return std::nullopt;
  std::string meeting_part;
  if (m->meeting_id) {
    meeting_part = *m->meeting_id;
  } else {
    // Without an id the URL up to its query stands in for one, lowercased and trimmed as parse_url
    // does, so that letter case or outer spaces do not make it look like another meeting.
    std::string lowered = lowercase(base::trim_unicode_whitespace(url));
    meeting_part = lowered.substr(0, lowered.find_first_of("?#"));
  }
  std::string service = lowercase(m->service);
  // "Microsoft Teams" becomes "microsoft-teams", so the service part holds no spaces.
  std::replace(service.begin(), service.end(), ' ', '-');
  return service + ":" + meeting_part;
}

}  // namespace quenzar::detection
