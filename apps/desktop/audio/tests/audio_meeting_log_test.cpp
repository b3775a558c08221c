// Tests of the meeting log's lines and header, and of the WAV writer.
#include "apps/desktop/audio/meeting_log.hpp"
#include "apps/desktop/audio/wav_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quenzar::audio;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {
// Owns a fresh directory for one test and deletes the whole tree when it goes. The tests declare
// it first, so it is destroyed last, after the logs and writers that still have files open inside
// it.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/quenzar-audio-XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
    // and not a pointer to a literal.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};
// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(MeetingLog, ElapsedPrefixByTable) {
  struct Case {
    nanoseconds elapsed;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "+00:00:00.000"},
      {nanoseconds(3725042100000), "+01:02:05.042"},
      {hours(25) + milliseconds(7), "+25:00:00.007"},
      {hours(100) + minutes(59) + seconds(59) + nanoseconds(999999999), "+100:59:59.999"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.elapsed), c.want);
}

TEST(MeetingLog, LineBreaksInTextCannotStartANewLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"a\nb", "a\\nb"},
      {"a\r\n[+00:00:01.000] forged", "a\\r\\n[+00:00:01.000] forged"},
      {"x\xE2\x80\xA8y\xC2\x85z\x0b", "x\\u{2028}y\\u{85}z\\u{b}"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.text), c.want);
}

TEST(MeetingLog, SecondLogInTheSameMinuteKeepsTheFirstAndLinesHaveTheirForms) {
  TempDir tmp;
  auto dir = (tmp.path / "logs" / "deeper").string();
  // One time point serves both opens and the expected names, so a minute that turns during the
  // test cannot change the result.
  auto now = system_clock::now();
  auto first = open_meeting_log(dir, now);
  ASSERT_TRUE(first.ok()) << first.error().full();
  write_raw_line(*first, "session_id=one");
  meeting_log_line_at(*first, "hello\nworld", milliseconds(1500));
  // The log is still open when its file is read below, so its lines have to be pushed out first.
  flush_meeting_log(*first);
  auto second = open_meeting_log(dir, now);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->path, second->path);
  write_raw_line(*second, "session_id=two");
  flush_meeting_log(*second);

  std::string base = "meeting-" + quenzar::audio::local_time(now, "%m-%d-%H-%M");
  EXPECT_EQ(fs::path(first->path).filename(), base + ".log");
  EXPECT_EQ(fs::path(second->path).filename(), base + "-2.log");
  EXPECT_EQ(slurp(first->path), "session_id=one\n[+00:00:01.500] hello\\nworld\n");
  EXPECT_EQ(slurp(second->path), "session_id=two\n");
}

TEST(MeetingLog, UncreatableDirectoryGivesNoLog) {
  TempDir tmp;
  // A regular file stands where a parent directory is needed, so creation fails whatever rights
  // the user has. The temporary stream closes at the end of this statement.
  std::ofstream(tmp.path / "file") << "x";
  EXPECT_FALSE(open_meeting_log((tmp.path / "file" / "sub").string(), system_clock::now()).ok());
}

TEST(WavWriter, HeaderSizesAndSamplesReadBack) {
  TempDir tmp;
  auto path = (tmp.path / "a.wav").string();
  auto created = create_free_file(path);
  ASSERT_TRUE(created.ok());
  auto w = start_wav(std::move(created->file), 2, 16000);
  ASSERT_TRUE(w.ok());
  std::int16_t samples[] = {1, -1, 32767, -32768};
  ASSERT_TRUE(write_wav_samples(*w, samples).ok());
  ASSERT_TRUE(finish_wav(*w).ok());
  w->file.reset();
  std::string bytes = slurp(path);
  ASSERT_EQ(bytes.size(), 44u + 8u);
  // Reads a little-endian 32-bit field. Each byte goes through uint8_t first, because a signed
  // char of 0x80 or more would extend its sign over the higher bytes.
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
  };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes: 52 - 8 = 44.
  EXPECT_EQ(u32(4), 44u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(24), 16000u);
  // Bytes per second: 16000 frames of 2 channels with 2 bytes each.
  EXPECT_EQ(u32(28), 64000u);
  EXPECT_EQ(u32(40), 8u);
  // The explicit length keeps the zero bytes, at which a plain C string would end. The pairs are
  // 1, -1, 32767 and -32768, low byte first.
  EXPECT_EQ(bytes.substr(44), std::string("\x01\x00\xff\xff\xff\x7f\x00\x80", 8));

  // A second recording at the same path goes next to it, the first stays intact.
  auto again = create_free_file(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(fs::path(again->path).filename(), "a-2.wav");
  EXPECT_EQ(slurp(path).size(), 52u);
}

#include "apps/desktop/audio/pipeline.hpp"

// Only the speechmatics provider gets a line, and only when its config parses as JSON. Within
// parsed JSON, a missing or unusable value falls back by itself: the array, the numeric filter
// mode and the rate of -5 all end in the defaults.
TEST(MeetingLogHeader, ProviderSettingsLineByTable) {
  struct Case {
    std::string url;
    std::optional<std::string> provider_config;
    std::optional<std::string> line;
  } cases[] = {
      {"wss://r/x?provider=deepgram", R"({"audio_format":{"sample_rate":8000}})", std::nullopt},
      {"wss://r/x?provider=speechmatics", std::nullopt, std::nullopt},
      {"wss://r/x?provider=speechmatics", "not json", std::nullopt},
      {"wss://r/x?provider=speechmatics", "[1,2]",
       "speechmatics: filter_mode=unknown volume_threshold=disabled sample_rate=16000"},
      {"wss://r/x?provider=speechmatics",
       R"({"investigation":{"audio_filter_mode":"strict"},"audio_format":{"sample_rate":44100},)"
       R"("transcription_config":{"audio_filtering_config":{"volume_threshold":2}}})",
       "speechmatics: filter_mode=strict volume_threshold=2.0 sample_rate=44100"},
      {"wss://r/x?provider=speechmatics",
       R"({"investigation":{"audio_filter_mode":3},"audio_format":{"sample_rate":-5}})",
       "speechmatics: filter_mode=unknown volume_threshold=disabled sample_rate=16000"},
  };
  for (const auto& c : cases) {
    CaptureConfig cfg;
    cfg.server_url = c.url;
    cfg.provider_config = c.provider_config;
    EXPECT_EQ(provider_settings_line(cfg), c.line) << c.url << " " << c.provider_config.value_or("-");
  }
}

// The whole string is compared, so a field added to the config's JSON fails here until it is
// listed. Unset options appear as null, and provider_config stays a string with its quotes escaped
// instead of becoming a nested object.
TEST(MeetingLogHeader, SessionConfigIsSortedCompactAndLeavesTheTokenOut) {
  CaptureConfig cfg;
  cfg.server_url = "wss://r/x";
  cfg.auth_token = "secret-token";
  cfg.session_id = "s1";
  cfg.keyterm = {"a", "b"};
  cfg.speaker_count = 2;
  cfg.provider_config = R"({"x":1})";
  EXPECT_EQ(session_config_json(cfg),
            R"({"diarize":true,"diarize_model":null,"keyterm":["a","b"],"language":null,"meeting_url":null,)"
            R"("mic_device":null,"model":null,"provider_config":"{\"x\":1}","record_output_path":null,)"
            R"("room_speakers":false,"server_url":"wss://r/x","session_id":"s1","speaker_count":2,"title":null})");
}
