// The detector's rules as tables: service classification, the scan's decisions over what its
// sources found, and the loop's cycle-by-cycle bookkeeping.
#include "apps/desktop/detection/detector_loop.hpp"
#include "apps/desktop/detection/meeting_service.hpp"
#include "apps/desktop/detection/process_scan.hpp"
#include "apps/desktop/detection/scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quenzar::detection;
using quenzar::pulse::RecordingStream;

namespace {

using Opt = std::optional<std::string>;
// Converts to an empty optional of whatever type a table needs, so the same word stands for a
// missing id, process id, URL or whole match.
constexpr std::nullopt_t none = std::nullopt;

// Flattens a match to one line, so that two results compare as strings and a failed check prints
// something readable: an id of "42", "Zoom" and true become "Zoom meeting 42". A missing id shows
// as "-", so a row whose real id were "-" could not be told from one without an id.
std::string show(const std::optional<ServiceMatch>& m) {
  if (!m) return "nothing";
  return m->service + (m->is_meeting ? " meeting " : " not-meeting ") + m->meeting_id.value_or("-");
}

}  // namespace

// Three outcomes have to stay apart: a host of no known service gives nothing, a known service's
// other pages give a match that is not a meeting, and meeting pages give one that is. A meeting
// without an id is still a meeting, as the Webex row with MTID shows.
TEST(ClassifyMeetingUrl, ServicesMeetingsAndIds) {
  struct Case {
    const char* url;
    std::optional<ServiceMatch> want;
  };
  // The id may be empty here. The initialiser goes by position (id, service, meeting flag), so a
  // reordering of the fields of ServiceMatch has to be carried over to both helpers.
  auto yes = [](const char* service, Opt id) { return std::optional<ServiceMatch>(ServiceMatch{id, service, true}); };
  auto no = [](const char* service) { return std::optional<ServiceMatch>(ServiceMatch{none, service, false}); };
  // Ids are expected in lower case, whatever the URL's case. The Teams rows also fix the percent
  // decoding: "19%3ameeting_abc" becomes "19:meeting_abc", while "19%ZZx" holds no valid escape
  // and is merely lowered, and "%ff%fe", whose bytes would not be UTF-8, stays as written. With
  // "/meet/" in a query, the digits right after its first occurrence are the id, so
  // "/meet/123abc/meet/9" gives "123".
  const Case cases[] = {
      // Google Meet
      {"https://meet.google.com/abc-defg-hij", yes("Google Meet", "abc-defg-hij")},
      {"https://meet.google.com/ABC-DEFG-HIJ?authuser=0", yes("Google Meet", "abc-defg-hij")},
      {"https://meet.google.com/lookup/xyz", yes("Google Meet", "lookup/xyz")},
      {"https://meet.google.com/lookup", no("Google Meet")},
      {"https://meet.google.com/landing", no("Google Meet")},
      {"https://meet.google.com/ab-defg-hij", no("Google Meet")},
      {"https://meet.google.com/abc_defg-hij", no("Google Meet")},
      {"https://sub.meet.google.com/abc-defg-hij", none},  // the Meet host must match exactly
      // Zoom
      {"https://us02web.zoom.us/j/123456789?pwd=abc", yes("Zoom", "123456789")},
      {"https://zoom.us/j/abc", no("Zoom")},
      {"https://zoom.us/s/42", yes("Zoom", "42")},
      {"https://zoom.us/w/42#success", yes("Zoom", "42")},
      {"https://zoom.us/wc/99/join", yes("Zoom", "99")},
      {"https://zoom.us/wc/join/123", yes("Zoom", "123")},
      {"https://zoom.us/wc/abc", no("Zoom")},
      {"https://zoom.us/my/Alice.Room", yes("Zoom", "alice.room")},
      {"https://zoom.us/my", no("Zoom")},
      {"https://zoom.us/meetings/77/invitations", yes("Zoom", "77")},
      {"https://zoom.us/meetings/77", no("Zoom")},
      {"https://agency.zoomgov.com/j/5", yes("Zoom", "5")},
      {"https://zoom.us", no("Zoom")},
      // Teams
      {"https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc/0", yes("Microsoft Teams", "19:meeting_abc")},
      {"https://teams.microsoft.com/L/Meetup-Join/19%3Ameeting_XY/0", yes("Microsoft Teams", "19:meeting_xy")},
      {"https://teams.microsoft.com/l/meetup-join/19%ZZx", yes("Microsoft Teams", "19%zzx")},
      {"https://teams.microsoft.com/l/meetup-join/%ff%fe", yes("Microsoft Teams", "%ff%fe")},
      {"https://teams.microsoft.com/l/meetup-join", yes("Microsoft Teams", none)},
      {"https://teams.live.com/meet/9312345", yes("Microsoft Teams", "9312345")},
      {"https://teams.live.com/meet/abc", no("Microsoft Teams")},
      {"https://teams.microsoft.com/dl/launcher/launcher.html?url=x", yes("Microsoft Teams", none)},
      {"https://teams.microsoft.com/light-meetings/launch", yes("Microsoft Teams", none)},
      {"https://teams.microsoft.com/_#/?meetingjoin=true", yes("Microsoft Teams", none)},
      {"https://teams.microsoft.com/x?u=/meet/123abc/meet/9", yes("Microsoft Teams", "123")},
      {"https://teams.microsoft.com/x?u=/meet/abc", yes("Microsoft Teams", none)},
      {"https://teams.microsoft.com/_#/conversations/chat", no("Microsoft Teams")},
      {"https://visitor.teams.microsoft.com/webrtc-svc/join", yes("Microsoft Teams", none)},
      {"https://visitor.teams.microsoft.com/l/meetup-join/1", no("Microsoft Teams")},
      // Webex
      {"https://acme.webex.com/acme/j.php?MTID=m123", yes("Webex", none)},
      {"https://acme.webex.com/acme/j.php?x=1", no("Webex")},
      {"https://acme.webex.com/meet/alice", yes("Webex", "alice")},
      {"https://acme.webex.com/wbxmjs/join/room1", yes("Webex", "room1")},
      {"https://acme.webex.com/meet", no("Webex")},
      // the others
      {"https://meet.jit.si/TeamStandup", yes("Jitsi", "teamstandup")},
      {"https://meet.jit.si/", no("Jitsi")},
      {"https://jitsi.org/team", no("Jitsi")},
      {"https://whereby.com/room", yes("Whereby", "room")},
      {"https://whereby.com/room/extra", no("Whereby")},
      {"https://bluejeans.com/123", yes("BlueJeans", "123")},
      {"https://bluejeans.com/abc", no("BlueJeans")},
      {"https://gotomeet.me/alice", yes("GoToMeeting", "alice")},
      {"https://global.gotomeeting.com/join/555", yes("GoToMeeting", "555")},
      {"https://gotomeeting.com/plans", no("GoToMeeting")},
      {"https://app.chime.aws/12345", yes("Amazon Chime", "12345")},
      {"https://discord.com/channels/1/2", no("Discord")},
      {"https://app.slack.com/huddle/T1/C2", no("Slack Huddle")},
  };
  // EXPECT goes on after a mismatch, so one run lists each failing row, and the URL appended to
  // the message tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(show(classify_meeting_url(c.url)), show(c.want)) << c.url;
}

TEST(ClassifyMeetingUrl, FindsTheHostLikeABrowserWould) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"  HTTPS://ZOOM.US/J/1  ", "Zoom meeting 1"},
      {"zoom.us/j/1", "Zoom meeting 1"},                      // no scheme
      {"n.gotomeet.me/\x01", "GoToMeeting meeting \x01"},     // 15 bytes: fits a short string's own buffer
      {"://zoom.us/j/1", "Zoom meeting 1"},                   // empty scheme
      {"web+meet://zoom.us/j/1", "Zoom meeting 1"},           // scheme characters + - .
      {"a b://zoom.us/j/1", "nothing"},                       // not a scheme: the host is "a b:"
      {"https://user:pw@zoom.us:443/j/1", "Zoom meeting 1"},  // user information and port ignored
      {"https://zoom.us@evil.example/j/1", "nothing"},        // the host follows the last "@"
      {"https://evil.example/zoom.us/j/1", "nothing"},
      {"https://notzoom.us/j/1", "nothing"},  // a look-alike, not a subdomain
      {"https://zoom.us.evil.example/j/1", "nothing"},
      {"https://evilmeet.google.com/abc-defg-hij", "nothing"},
      {"https://localhost/j/1", "nothing"},              // a host without a dot
      {"https://zoom.us?x=/j/1", "Zoom not-meeting -"},  // the query is not the path
      {"https://zoom.us#/j/1", "Zoom not-meeting -"},
      {"https://zoom.us//j//1", "Zoom meeting 1"},  // empty segments dropped
      {"", "nothing"},
      {"   ", "nothing"},
      {"https://example.org/j/1", "nothing"},
      // Lowercased as a whole, not only its ASCII letters: a Kelvin sign is a "k".
      {"https://SLAC\u212A.COM/huddle", "Slack Huddle not-meeting -"},
      {"https://whereby.com/\u00C4rzte", "Whereby meeting \u00E4rzte"},
      {"https://zoom.us/j/1?\xff\xfe", "Zoom meeting 1"},  // not UTF-8: its ASCII letters are lowered
  };
  // The left side is a std::string, so the comparison with the plain character pointer goes by
  // content and not by address.
  for (const auto& c : cases) EXPECT_EQ(show(classify_meeting_url(c.url)), c.want) << c.url;
}

// A title yields a meeting only through a Meet code; a service's name alone gives a match that is
// not a meeting. The URL is rebuilt from the code as the title spells it, while the id is lowered:
// "Meet - ABC-DEFG-HIJ" gives the id "abc-defg-hij" but a URL ending in "ABC-DEFG-HIJ". A leading
// count such as "(2) " is dropped before matching, but only when digits stand in the brackets.
TEST(ClassifyWindowTitle, MeetCodesServiceNamesAndPrefixes) {
  struct Case {
    const char* title;
    std::optional<TitleMatch> want;
  };
  // The match for a title that names a service without showing a meeting: no id, no URL and the
  // flag false. The scan's decisions below rely on that flag to leave out a browser that merely
  // shows such a page.
  auto named = [](const char* service) { return std::optional<TitleMatch>(TitleMatch{none, service, false, none}); };
  const std::string meet_url = "https://meet.google.com/abc-defg-hij";
  const auto meet = std::optional<TitleMatch>(TitleMatch{"abc-defg-hij", "Google Meet", true, meet_url});
  const Case cases[] = {
      {"Meet - abc-defg-hij - Google Chrome", meet},
      {"(2) Meet - abc-defg-hij - Google Chrome", meet},
      {"  Meet \u2013 abc-defg-hij", meet},
      {"Meet \u2014 abc-defg-hij\u2003Firefox", meet},  // ends at Unicode white space
      {"Meet - ABC-DEFG-HIJ", std::optional<TitleMatch>(TitleMatch{"abc-defg-hij", "Google Meet", true,
                                                                   "https://meet.google.com/ABC-DEFG-HIJ"})},
      {"Meet - Landing page", named("Google Meet")},
      {"(x) Meet - abc-defg-hij", none},  // not an unread count: the prefix stays
      {"()Meet - abc-defg-hij", none},
      {"Google Meet", named("Google Meet")},
      {"Google Mee", none},
      {"Chat | Microsoft Teams", named("Microsoft Teams")},
      {"Zoom Meeting", named("Zoom")},
      {"Zoom", none},
      {"Webex", named("Webex")},
      {"Cisco Webex Meetings", named("Webex")},
      {"Cisco Webex", named("Webex")},
      {"Cisco Webe", none},
      {"Inbox - Mail", none},
      {"", none},
  };
  for (const auto& c : cases) {
    auto got = classify_window_title(c.title);
    // Whether there is a match is compared on its own first. This check does not end the test when
    // it fails, so the condition below must hold before either optional is dereferenced.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.title;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.title;
    }
  }
}

// The identity has to be equal for two URLs of one meeting and differ between meetings. It is the
// service's name in lower case with hyphens, a colon, then the id: both Zoom URLs with different
// hosts and passwords give "zoom:123456789". A meeting without an id falls back to its lowered
// URL, cut before the query and fragment. Pages that are no meeting have no identity.
TEST(MeetingIdentity, SameMeetingSameIdentity) {
  struct Case {
    const char* url;
    Opt want;
  } cases[] = {
      {"https://zoom.us/j/123456789?pwd=a", "zoom:123456789"},
      {"https://us02web.zoom.us/j/123456789?pwd=b", "zoom:123456789"},
      {"https://zoom.us/j/987654321", "zoom:987654321"},
      {"https://meet.google.com/abc-defg-hij", "google-meet:abc-defg-hij"},
      {"https://teams.microsoft.com/light-meetings/launch?x=1#y",
       "microsoft-teams:https://teams.microsoft.com/light-meetings/launch"},
      {" HTTPS://Acme.Webex.com/acme/j.php?MTID=m1 ", "webex:https://acme.webex.com/acme/j.php"},
      {"https://app.chime.aws/12345", "amazon-chime:12345"},
      {"https://whereby.com/\u00C4rzte", "whereby:\u00E4rzte"},  // the same room as .../\u00E4rzte
      {"https://whereby.com/\u00E4rzte", "whereby:\u00E4rzte"},
      {"https://teams.microsoft.com/light-meetings/\u00C4RZTE",
       "microsoft-teams:https://teams.microsoft.com/light-meetings/\u00E4rzte"},
      {"https://app.slack.com/huddle/T1/C2", none},
      {"https://discord.com/channels/1/2", none},
      {"https://zoom.us/", none},
      {"https://example.org/", none},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting_identity(c.url), c.want) << c.url;
}

// Linux keeps at most 15 bytes of a process's comm, so a longer key can only be recognised by its
// beginning. The rule accepts an equal name, or a name of exactly 15 bytes that begins the key.
// Accepting shorter beginnings would let unrelated programs with short names pass for known ones.
// Case counts: "Zoom" is not "zoom".
TEST(ProcessNames, CommNameRuleAndKnownTable) {
  struct Case {
    const char* name;
    const char* key;
    bool want;
  } cases[] = {
      {"zoom", "zoom", true},
      {"Zoom", "zoom", false},
      {"abcdefghijklmno", "abcdefghijklmnopq", true},  // the kernel's 15-byte cut
      {"abcdefghijklmn", "abcdefghijklmnopq", false},  // 14 bytes: not a cut name
      {"abcdefghijklmno", "abcdefghijklmno", true},
      {"abcdefghijklmno", "abcdefghijklmnoX", true},
      {"abcdefghijklmnX", "abcdefghijklmnoX", false},
      {"teams-for-linux", "teams-for-linux", true},
  };
  for (const auto& c : cases) EXPECT_EQ(comm_name_matches(c.name, c.key), c.want) << c.name << " " << c.key;

  // Collects the browser keys in table order, so the comparison fixes their order as well as their
  // number. A browser added to the table has to be added to the expected list too.
  std::vector<std::string_view> browsers;
  for (const auto& k : known_processes())
    if (k.browser) browsers.push_back(k.key);
  EXPECT_EQ(browsers, (std::vector<std::string_view>{"chrome", "msedge", "brave", "firefox", "opera", "vivaldi-bin",
                                                     "chromium", "zen"}));
  EXPECT_TRUE(is_browser_key("zen"));
  // "slack" is a known key as well, so this shows that the browser flag decides and not mere
  // presence in the table.
  EXPECT_FALSE(is_browser_key("slack"));
}

// Processes are grouped under the known key that one of their names matches, and each group gets
// one process id to be reported by. That id is the lowest among the main processes, or the lowest
// of the group if it has only helpers.
TEST(ProcessNames, CandidatesTakeTheFirstMainProcess) {
  // Each entry holds the names, the process id and whether it is a helper. The ids are out of
  // order on purpose, so that the sorted list and the choice of the lowest id cannot come out
  // right by chance. "bash" is in no table and must vanish.
  std::vector<ProcessIdentity> procs = {
      {{"chrome"}, 40, false},       {{"chrome"}, 12, true},  // a renderer with a lower id
      {{"chrome", "sh"}, 30, false}, {{"firefox"}, 7, true},  // only helpers: the lowest id
      {{"firefox"}, 9, true},        {{"zoom"}, 100, false}, {{"bash"}, 1, false},
  };
  auto got = find_candidates(procs);
  // An ASSERT, since the indexing below would read past the end of a shorter result.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "zoom");  // table order, not process order
  EXPECT_EQ(got[1].key, "chrome");
  EXPECT_EQ(got[1].pids, (std::vector<std::uint32_t>{12, 30, 40}));
  // 12 is lower but belongs to a renderer, so it stays in the list of ids and is passed over here;
  // 30 and 40 are main processes and the lower one wins.
  EXPECT_EQ(got[1].pid, 30u);
  EXPECT_EQ(got[2].key, "firefox");
  EXPECT_EQ(got[2].pid, 7u);
}

// decide_meeting_apps works on plain values, so the rules can be tested without a desktop. A
// meeting program is reported just for running. A browser needs a reason: a live recording stream,
// a window showing a meeting, or a virtual default input.
TEST(ScanDecisions, MicrophoneWindowsAndVirtualInput) {
  const ProcessCandidate zoom{"zoom", "Zoom", false, {100}, 100};
  // Two process ids, so that rows can put a stream or window on the child 11 and still expect the
  // browser under its main id 10.
  const ProcessCandidate chrome{"chrome", "Chrome", true, {10, 11}, 10};
  const ProcessCandidate firefox{"firefox", "Firefox", true, {20}, 20};
  // The application name stays empty because these rows match streams by process id or executable;
  // names are turned into executables in the next test. The defaults describe a live stream from a
  // real input.
  auto stream = [](std::optional<std::uint32_t> pid, Opt exe, bool monitor = false, bool corked = false) {
    return RecordingStream{pid, exe, none, monitor, corked};
  };
  const std::string meet_url = "https://meet.google.com/abc-defg-hij";
  struct Case {
    const char* what;
    std::vector<RecordingStream> streams;
    bool virtual_input;
    std::vector<ScannedWindow> windows;
    // Compared in order: the reported programs follow the order of the candidates passed in, not
    // that of the streams or windows.
    std::vector<MeetingApp> want;
    // Keys of programs with a live recording stream. A window or a virtual input can get a browser
    // reported but does not put it here, so this set may be smaller than the list of programs.
    std::set<std::string> mic;
  } cases[] = {
      {"a meeting program is reported whenever it runs", {}, false, {}, {{"Zoom", "zoom", 100, none}}, {}},
      {"a live stream of a child engages the browser",
       {stream(11, none)},
       false,
       {},
       {{"Zoom", "zoom", 100, none}, {"Chrome", "chrome", 10, none}},
       {"chrome"}},
      {"a stream is matched by its executable too",
       {stream(none, "firefox")},
       false,
       {},
       {{"Zoom", "zoom", 100, none}, {"Firefox", "firefox", 20, none}},
       {"firefox"}},
      {"corked and monitor streams engage nothing",
       {stream(10, none, false, true), stream(20, none, true, false), stream(100, none, true, false)},
       false,
       {},
       {{"Zoom", "zoom", 100, none}},
       {}},
      {"a Meet window names the service and URL",
       {},
       false,
       {{11, "Meet - abc-defg-hij - Google Chrome"}},
       {{"Zoom", "zoom", 100, none}, {"Google Meet", "chrome", 10, meet_url}},
       {}},
      {"a service page that is no meeting does not report the browser",
       {},
       false,
       {{10, "Chat | Microsoft Teams"}},
       {{"Zoom", "zoom", 100, none}},
       {}},
      {"but names the service when the browser records",
       {stream(10, none)},
       false,
       {{10, "Chat | Microsoft Teams"}},
       {{"Zoom", "zoom", 100, none}, {"Microsoft Teams", "chrome", 10, none}},
       {"chrome"}},
      {"a window of another process does not count",
       {},
       false,
       {{20, "Meet - abc-defg-hij"}},
       {{"Zoom", "zoom", 100, none}, {"Google Meet", "firefox", 20, meet_url}},
       {}},
      {"a virtual default input reports every browser",
       {},
       true,
       {},
       {{"Zoom", "zoom", 100, none}, {"Chrome", "chrome", 10, none}, {"Firefox", "firefox", 20, none}},
       {}},
      {"a meeting program records", {stream(100, none)}, false, {}, {{"Zoom", "zoom", 100, none}}, {"zoom"}},
  };
  for (const auto& c : cases) {
    // The same three candidates run in each row, which is why Zoom appears in each expected list,
    // even with no streams and no windows.
    auto d = decide_meeting_apps({zoom, chrome, firefox}, c.streams, c.virtual_input, c.windows);
    EXPECT_EQ(d.apps, c.want) << c.what;
    EXPECT_EQ(d.mic_keys, c.mic) << c.what;
  }
}

// A stream may carry no process id, which leaves its executable as the means to tie it to a
// program. Normalising brings that executable to the key used for processes: "firefox-bin" becomes
// "firefox". An unknown executable is replaced if the application name is in the table, and
// otherwise stays.
TEST(ScanDecisions, WaylandStreamNamesAndVirtualInputs) {
  struct Case {
    // The first two are what the stream reports and the last is the executable after normalising.
    // It is still empty when there was no executable and the name is unknown.
    Opt exe, app_name, want;
  } cases[] = {
      {"firefox-bin", none, "firefox"},
      {"chromium-browser", none, "chromium"},
      {"chrome", none, "chrome"},
      {"unknown-bin", "Google Chrome input", "chrome"},
      {none, "Microsoft Edge input", "msedge"},
      {none, "ZOOM VoiceEngine", "zoom"},
      {none, "Firefox", "firefox"},
      {"pw-record", "firefox", "pw-record"},  // application names are mapped only from the table
      {"pw-record", none, "pw-record"},
      {none, "Something", none},
  };
  for (const auto& c : cases) {
    // The call rewrites the streams in place, so each row gets a fresh list of one.
    std::vector<RecordingStream> s{{std::nullopt, c.exe, c.app_name, false, false}};
    normalise_stream_executables(s);
    EXPECT_EQ(s[0].executable, c.want) << c.exe.value_or("-") << "/" << c.app_name.value_or("-");
  }

  // Either the name or the description may give a virtual input away, so the rows vary one while
  // the other says nothing. A wrong match would be costly: with a virtual default input, running
  // browsers are reported without a stream or a window.
  struct Input {
    const char* name;
    const char* description;
    bool want;
  } inputs[] = {
      {"ZoomAudioDevice", "", true},
      {"alsa_input.pci", "ZOOM VoiceEngine mic", true},
      {"x", "Microsoft Teams Audio Device", true},
      {"Webex Virtual Microphone", "", true},
      {"zoomaudiodevice", "", false},  // case-sensitive
      {"alsa_input.pci", "Built-in Audio Analog Stereo", false},
  };
  for (const auto& i : inputs) EXPECT_EQ(is_virtual_input(i.name, i.description), i.want) << i.name;
}
