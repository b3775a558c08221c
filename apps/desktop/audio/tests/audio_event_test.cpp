// Tests of the audio events' text, the relay's messages as events and the relay reader's ends.
#include "apps/desktop/audio/audio_event.hpp"
#include "apps/desktop/audio/bridge_message.hpp"
#include "apps/desktop/audio/relay_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace quenzar::audio;

// Checks the route from a relay message to what the page and the meeting log receive. Events are
// turned into exact JSON text, into an equivalent JSON value and into a short summary. Relay text
// is decoded by decode_bridge_message, turned into an event by bridge_to_event and given an
// optional log line by relay_log_line. The reader tests run handle_relay_incoming with a
// ReaderContext that carries the event callback, the log queue and the cell for the reason of the
// end; its return value says whether reading goes on.
TEST(AudioEventJson, ExactTextByTable) {
  // JSON has no form for infinity or NaN, so levels with such values must come out as null.
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    AudioEvent event;
    // Floats are expected in the short form that fits their 32-bit value: 0.1f is written 0.1, not
    // the longer digits of its double, and whole values keep a ".0". Absent optional values are
    // written as null, not left out.
    std::string json;
  } cases[] = {
      {ev::Started{}, R"({"kind":"started"})"},
      {ev::Stopped{}, R"({"kind":"stopped","reason":null})"},
      {ev::Stopped{"a \"b\"\n"}, R"({"kind":"stopped","reason":"a \"b\"\n"})"},
      {ev::Levels{-100.0f, 0.1f}, R"({"kind":"levels","mic_db":-100.0,"loopback_db":0.1})"},
      {ev::Levels{-inf, std::nanf("")}, R"({"kind":"levels","mic_db":null,"loopback_db":null})"},
      {ev::Levels{-23.456789f, 1e-7f}, R"({"kind":"levels","mic_db":-23.456789,"loopback_db":1e-7})"},
      {ev::Live{"hi", Source::Microphone, std::nullopt, 0.8f, 100},
       R"({"kind":"live","text":"hi","source":"microphone","speaker":null,"confidence":0.8,"start_ms":100})"},
      {ev::Confirmed{"ok", Source::Speaker, "loop:3", 1.0f, 5, 18446744073709551615ull, std::nullopt},
       R"({"kind":"confirmed","text":"ok","source":"speaker","speaker":"loop:3","confidence":1.0,"start_ms":5,"end_ms":18446744073709551615,"translated_text":null})"},
      {ev::Warning{"w"}, R"({"kind":"warning","message":"w"})"},
      {ev::ProviderError{"quota", std::nullopt}, R"({"kind":"provider_error","error_type":"quota","reason":null})"},
      {ev::ProviderWarning{std::nullopt, "r"}, R"({"kind":"provider_warning","warning_type":null,"reason":"r"})"},
      {ev::RecordingSaved{"/tmp/a.wav"}, R"({"kind":"recording_saved","path":"/tmp/a.wav"})"},
      {ev::Recorded{Source::Speaker}, R"({"kind":"recorded","source":"speaker"})"},
      {ev::LoopbackFailed{"x"}, R"({"kind":"loopback_failed","message":"x"})"},
      {ev::LoopbackRecovered{}, R"({"kind":"loopback_recovered"})"},
      {ev::MicrophoneFailed{"m"}, R"({"kind":"microphone_failed","message":"m"})"},
      {ev::MicrophoneRecovered{}, R"({"kind":"microphone_recovered"})"},
      {ev::MeetingCreated{"id-1"}, R"({"kind":"meeting_created","meeting_id":"id-1"})"},
      {ev::OutputRoute{true}, R"({"kind":"output_route","is_speakers":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_event_json(c.event), c.json);
    // The value the page receives keeps the members in the same order.
    EXPECT_EQ(audio_event_value(c.event).dump(), nlohmann::ordered_json::parse(c.json).dump());
  }
}

// The page must read the same text whether the event is written at once or built as a value.
TEST(AudioEventJson, ValueAndTextAgreeForAnyLevel) {
  // The walk starts at the bit pattern of 1.0f and follows a fixed sequence with unsigned
  // wrap-around, so every run tests the same 20000 patterns and a failure can be repeated.
  std::uint32_t bits = 0x3f800000;
  for (int i = 0; i < 20000; ++i) {
    bits = bits * 1664525u + 1013904223u;
    float v;
    // Copying the bytes reads the pattern as a float without breaking the aliasing rules.
    // Arbitrary patterns can also be NaN, infinite or subnormal.
    std::memcpy(&v, &bits, sizeof v);
    // Using v and -v covers both signs of each pattern.
    AudioEvent e = ev::Levels{v, -v};
    // Parsing and dumping the text brings both sides into one number format, so the comparison is
    // about values and member order, not spelling. The printed bits identify the failing float.
    ASSERT_EQ(audio_event_value(e).dump(), nlohmann::ordered_json::parse(audio_event_json(e)).dump()) << bits;
  }
}

TEST(AudioEventJson, FloatsReadBackAsTheSame32BitValue) {
  // The list includes the largest finite float and the smallest normal one, where too few digits
  // or a range error would show first.
  for (float v : {0.1f, 0.7f, -45.3f, 3.4028235e38f, 1.17549435e-38f, 123456.79f, -0.0f}) {
    std::string s = format_f32(v);
    // strtof rounds straight to 32 bits, so the text must carry enough digits to pick out exactly
    // this float.
    EXPECT_EQ(std::strtof(s.c_str(), nullptr), v) << s;
  }
}

// Spoken and translated words must appear in a summary as lengths alone, while reasons, error
// types and ids are written out.
TEST(AudioEventSummary, ShowsLengthsNotWords) {
  struct Case {
    AudioEvent event;
    // Lengths are in bytes: "h\xC3\xA9" is two characters but gives len=3. Optional values appear
    // as Some(...) or None, and 0.125 with two decimals becomes 0.12 because an exact half goes to
    // the even digit.
    std::string summary;
  } cases[] = {
      {ev::Started{}, "started"},
      {ev::Stopped{}, "stopped reason=None"},
      {ev::Stopped{"a\"b"}, R"(stopped reason=Some("a\"b"))"},
      {ev::Levels{1, 2}, "levels"},
      {ev::Live{"secret", Source::Speaker, std::nullopt, 0.125f, 0}, "live source=Speaker len=6 confidence=0.12"},
      {ev::Confirmed{"hello", Source::Microphone, "mic:0", 0.9f, 0, 0, std::nullopt},
       "confirmed source=Microphone len=5 confidence=0.90 translated_len=None"},
      {ev::Confirmed{"h\xC3\xA9", Source::Microphone, "mic:0", 1, 0, 0, "bonjour"},
       "confirmed source=Microphone len=3 confidence=1.00 translated_len=Some(7)"},
      {ev::Warning{"four"}, "warning len=4"},
      {ev::ProviderError{"quota", std::nullopt}, R"(provider_error type=Some("quota"))"},
      {ev::ProviderWarning{}, "provider_warning type=None"},
      {ev::Recorded{Source::Microphone}, "recorded source=Microphone"},
      {ev::MeetingCreated{"m7"}, "meeting_created id=m7"},
      {ev::OutputRoute{false}, "output_route is_speakers=false"},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_event_summary(c.event), c.summary);
}

// Channel 0 maps to the microphone, and the other channels used here, 1 and 2, to the speaker
// source. Without a speaker number the microphone still gets "mic:0", but system audio gets null,
// since it may carry several people. Unknown members such as "extra" are ignored and the order of
// members does not matter.
TEST(BridgeMessages, ServiceMessagesToEventsAndMeetingLogLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string event_json;
    std::string log_line;  // empty: none
  } cases[] = {
      {"interim mic", R"({"kind":"interim","text":"hi","channel":0,"confidence":0.8,"start_ms":100})",
       R"({"kind":"live","text":"hi","source":"microphone","speaker":"mic:0","confidence":0.8,"start_ms":100})",
       R"(live: [Some("mic:0")] (Microphone) "hi" conf=0.80)"},
      {"interim loop no speaker", R"({"channel":1,"kind":"interim","text":"hi","confidence":0.8,"start_ms":100})",
       R"({"kind":"live","text":"hi","source":"speaker","speaker":null,"confidence":0.8,"start_ms":100})",
       R"(live: [None] (Speaker) "hi" conf=0.80)"},
      {"interim loop speaker 3", R"({"kind":"interim","text":"x","channel":1,"speaker":3,"confidence":1,"start_ms":0})",
       R"({"kind":"live","text":"x","source":"speaker","speaker":"loop:3","confidence":1.0,"start_ms":0})",
       R"(live: [Some("loop:3")] (Speaker) "x" conf=1.00)"},
      {"interim empty text", R"({"kind":"interim","text":"","channel":0,"speaker":2,"confidence":0.5,"start_ms":1})",
       R"({"kind":"live","text":"","source":"microphone","speaker":"mic:2","confidence":0.5,"start_ms":1})", ""},
      {"final with translation",
       R"({"kind":"final","text":"a\nb","channel":2,"speaker":null,"confidence":0.25,"start_ms":1,"end_ms":9,"translated_text":"t","extra":{}})",
       R"({"kind":"confirmed","text":"a\nb","source":"speaker","speaker":null,"confidence":0.25,"start_ms":1,"end_ms":9,"translated_text":"t"})",
       "confirmed: [None] (Speaker) \"a\nb\" conf=0.25 start_ms=1 end_ms=9"},
      {"utterance end", R"({"kind":"utterance_end","channel":0})", R"({"kind":"recorded","source":"microphone"})",
       "recorded: (Microphone)"},
      {"started", R"({"kind":"started","x":1})", R"({"kind":"started"})", ""},
      {"stopped", R"({"kind":"stopped"})", R"({"kind":"stopped","reason":null})", ""},
      {"levels", R"({"kind":"levels","mic_db":-20,"loopback_db":-30.5})",
       R"({"kind":"levels","mic_db":-20.0,"loopback_db":-30.5})", ""},
      {"provider error", R"({"kind":"provider_error","error_type":"e"})",
       R"({"kind":"provider_error","error_type":"e","reason":null})", ""},
      {"provider warning", R"({"kind":"provider_warning","reason":"r"})",
       R"({"kind":"provider_warning","warning_type":null,"reason":"r"})", ""},
      {"recording saved", R"({"kind":"recording_saved","path":"/p"})", R"({"kind":"recording_saved","path":"/p"})", ""},
      {"loopback failed", R"({"kind":"loopback_failed","message":"m"})", R"({"kind":"loopback_failed","message":"m"})",
       ""},
      {"meeting created", R"({"kind":"meeting_created","meeting_id":"7"})",
       R"({"kind":"meeting_created","meeting_id":"7"})", ""},
      {"warning", R"({"kind":"warning","message":"careful"})", R"({"kind":"warning","message":"careful"})", ""},
  };
  for (const auto& c : cases) {
    auto m = decode_bridge_message(c.text);
    // A failed decode has to stop the test here, because value() is used on the next line.
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().full();
    AudioEvent e = bridge_to_event(m.value());
    EXPECT_EQ(audio_event_json(e), c.event_json) << c.name;
    // Messages without a log line compare as the empty string. An interim message with empty text
    // is one of them: its event is still produced.
    EXPECT_EQ(relay_log_line(e).value_or(""), c.log_line) << c.name;
  }
}

// Decoding is strict: a missing required member, a wrong type, a number out of range or a repeated
// key rejects the whole message. Even 0.0 is refused as a channel, because an integer is required,
// and 256 does not fit in one byte.
TEST(BridgeMessages, UndecodableBecomeTheWarningWithTheRawText) {
  const char* texts[] = {
      R"({"kind":"final","text":"a","channel":0,"confidence":1,"start_ms":1})",               // no end_ms
      R"({"kind":"final","text":"a","channel":256,"confidence":1,"start_ms":1,"end_ms":2})",  // channel too big
      R"({"kind":"interim","text":"a","channel":0,"confidence":1,"start_ms":-1})",
      R"({"kind":"interim","text":"a","channel":0,"confidence":1,"start_ms":1.5})",
      R"({"kind":"interim","text":"a","channel":0.0,"confidence":1,"start_ms":1})",
      R"({"kind":"interim","text":"a","channel":0,"speaker":-1,"confidence":1,"start_ms":1})",
      R"({"kind":"Interim","text":"a","channel":0,"confidence":1,"start_ms":1})",
      R"({"kind":"warning","message":"a","kind":"warning"})",
      R"({"kind":"warning","message":"a","message":"b"})",
      R"({"kind":"levels","mic_db":"-3","loopback_db":1})",
      R"({"kind":"stopped","reason":5})",
      R"({"kind":"levels","mic_db":1e999,"loopback_db":0})",  // beyond a double
      R"({"kind":"started","ignored":-1e400})",               // even in a member nobody reads
      R"({"kind":"started","":1,"":1})",                      // the empty key given twice
      R"({"text":"no kind"})",
      R"([1,2])",
      "not json",
  };
  for (const char* t : texts) {
    std::vector<AudioEvent> events;
    auto [log_tx, log_rx] = make_unbounded<std::string>();
    ReaderContext ctx{[&](const AudioEvent& e) { events.push_back(e); }, log_tx, std::make_shared<ReasonCell>(), false};
    // One bad message must not end the connection, so the reader is expected to carry on.
    EXPECT_TRUE(handle_relay_incoming(ws_in::Text{t}, ctx)) << t;
    ASSERT_EQ(events.size(), 1u) << t;
    // The expected text is built through audio_event_json as well, so the quotes inside the raw
    // message are escaped the same way on both sides.
    EXPECT_EQ(audio_event_json(events[0]), audio_event_json(ev::Warning{std::string("unknown server message: ") + t}));
    // Empty means that the queue is open but nothing was put in it: a rejected message leaves no
    // line in the meeting log.
    EXPECT_EQ(log_rx.try_recv().status, RecvStatus::Empty) << t;
    // The reason cell is for the end of the connection, so it must stay unset while reading goes
    // on.
    EXPECT_FALSE(ctx.reason->reason.has_value());
  }
}

TEST(RelayReader, EndsAndRecordsWhyByTable) {
  struct Case {
    const char* name;
    Incoming in;
    bool keeps_reading;
    // A close frame with an empty reason keeps its "()", which tells it apart from a close without
    // a frame. A stream that just ends leaves no reason at all.
    std::optional<std::string> reason;
    // A server close both records a reason and warns the page. A read error records its reason but
    // emits no event.
    std::optional<std::string> warning;
  } cases[] = {
      {"close with reason", ws_in::Close{"done"}, false, "server closed WS (done)",
       "server closed the WebSocket connection (done)"},
      {"close with empty reason", ws_in::Close{""}, false, "server closed WS ()",
       "server closed the WebSocket connection ()"},
      {"close without frame", ws_in::Close{std::nullopt}, false, "server closed WS",
       "server closed the WebSocket connection"},
      {"read error", ws_in::ReadError{"connection reset"}, false, "WS read error: connection reset", std::nullopt},
      {"stream ended", ws_in::Ended{}, false, std::nullopt, std::nullopt},
      {"binary ignored", ws_in::Binary{}, true, std::nullopt, std::nullopt},
      {"ping ignored", ws_in::Ignored{}, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<AudioEvent> events;
    auto [log_tx, log_rx] = make_unbounded<std::string>();
    ReaderContext ctx{[&](const AudioEvent& e) { events.push_back(e); }, log_tx, std::make_shared<ReasonCell>(), false};
    // Closing, a read error and the end of the stream stop the reader; binary and ignored frames
    // are skipped and reading continues.
    EXPECT_EQ(handle_relay_incoming(c.in, ctx), c.keeps_reading) << c.name;
    EXPECT_EQ(ctx.reason->reason, c.reason) << c.name;
    if (c.warning) {
      // The count is fatal when wrong, because events[0] is read right after it.
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(audio_event_json(events[0]), audio_event_json(ev::Warning{*c.warning}));
    } else {
      EXPECT_TRUE(events.empty()) << c.name;
    }
  }
}

TEST(RelayReader, LineIsQueuedBeforeTheEventAndAClosedLogChannelIsHarmless) {
  std::vector<AudioEvent> events;
  auto [log_tx, log_rx] = make_unbounded<std::string>();
  ReaderContext ctx{[&](const AudioEvent& e) {
                      events.push_back(e);
                      // Checked inside the callback, at the moment of the event: the log line must
                      // already be in the queue. A check after the call could not tell which came
                      // first.
                      EXPECT_EQ(log_rx.size(), 1u);
                    },
                    log_tx, nullptr, true};
  EXPECT_TRUE(handle_relay_incoming(ws_in::Text{R"({"kind":"utterance_end","channel":4})"}, ctx));
  // From here on nobody receives log lines. Queueing one now fails, and that must neither stop the
  // reader nor hold back the event.
  log_rx.close();
  // The new callback leaves out the queue check, which was about the open channel.
  ctx.emit = [&](const AudioEvent& e) { events.push_back(e); };
  EXPECT_TRUE(handle_relay_incoming(ws_in::Text{R"({"kind":"utterance_end","channel":4})"}, ctx));
  // One event came from each call, so the closed log channel cost none.
  EXPECT_EQ(events.size(), 2u);
}
