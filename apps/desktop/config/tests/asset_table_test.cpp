// Round trip through the generator: the fixture directory, embedded at build time, must come
// back byte for byte, with exact-match look-ups and the scripts' policy hashes.
#include "apps/desktop/config/web_asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace quenzar::config {
// The table under test, shared by the WebAssetTable tests: they walk its entries, look paths up
// and compare the results with what fixture_files finds on disk, so table and directory must hold
// the same tree. The BrotliDecompress test needs no table and makes its own streams.
const WebAssetTable& fixture_web_assets();
}

namespace {

using namespace quenzar::config;
namespace fs = std::filesystem;

const fs::path kFixture = QUENZAR_FIXTURE_DIR;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// path in the table -> file on disk
std::map<std::string, fs::path> fixture_files() {
  std::map<std::string, fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(kFixture)) {
    if (!e.is_regular_file()) continue;
    // Keys take the table's form, a leading "/" and forward slashes on any platform:
    // nested/deeper/index.html under the fixture becomes "/nested/deeper/index.html".
    std::string key = "/";
    key += e.path().lexically_relative(kFixture).generic_string();
    files[key] = e.path();
  }
  return files;
}

// Returns the command's standard output without the line break that base64 adds. A command that
// cannot be started gives an empty string, which the caller's length check rejects.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(WebAssetTable, EveryFixtureFileDecodesToItsBytes) {
  const WebAssetTable& table = fixture_web_assets();
  const auto files = fixture_files();
  // Equal counts plus a hit for every file rule out extra entries as well as missing ones, as long
  // as no path occurs twice; the next test checks that.
  ASSERT_EQ(asset_entries(table).size(), files.size());
  for (const auto& [path, file] : files) {
    SCOPED_TRACE(path);
    const auto bytes = lookup_asset(table, path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, read_bytes(file));
  }
}

TEST(WebAssetTable, IterationVisitsEveryEntryOnceInSlotOrder) {
  const WebAssetTable& table = fixture_web_assets();
  std::set<std::string_view> seen;
  for (const WebAssetEntry& e : asset_entries(table)) {
    EXPECT_TRUE(seen.insert(e.path).second) << e.path;
    // The slot an entry sits in is the slot its own path hashes to.
    EXPECT_EQ(find_asset(table, e.path), &e) << e.path;
  }
}

TEST(WebAssetTable, StreamsUseA22BitWindow) {
  // A Brotli stream starts with its window size: bit 0 set, then 3 bits n, window = 17 + n.
  // The encoder writes an empty file as a one-byte stream with no window; skip that one.
  for (const WebAssetEntry& e : asset_entries(fixture_web_assets())) {
    ASSERT_FALSE(e.stored.empty());
    if (lookup_asset(fixture_web_assets(), e.path)->empty()) continue;
    // The low four bits hold the flag and n: 0x0b is binary 1011, so bit 0 is set, n is 101 = 5
    // and the window is 17 + 5 = 22.
    EXPECT_EQ(static_cast<unsigned char>(e.stored[0]) & 0x0f, 0x0b) << e.path;
  }
}

TEST(WebAssetTable, NearMissPathsAreAbsent) {
  const WebAssetTable& table = fixture_web_assets();
  const char* misses[] = {
      "index.html",                    // no leading "/"
      "/INDEX.html",                   // different case
      "/index.html/",                  // trailing "/"
      "//index.html",                  // doubled "/"
      "/index.htm",                    // shorter
      "/index.html ",                  // longer
      "/assets",                       // a directory
      "/assets/",                      //
      "/",                             //
      "",                              //
      "/assets/main-Ab12_-z9.js?v=2",  // query is not part of the key
      "/assets/fonts/inter/Inter-Variable.woff2",
      "/nested/deeper",
  };
  for (const char* path : misses) {
    // Both look-ups must miss: a path is neither normalized nor sent on to an index page.
    EXPECT_EQ(find_asset(table, path), nullptr) << '"' << path << '"';
    EXPECT_FALSE(lookup_asset(table, path).has_value()) << '"' << path << '"';
  }
}

TEST(WebAssetTable, ScriptHashesMatchOpensslAndAreSorted) {
  const WebAssetTable& table = fixture_web_assets();
  std::vector<std::string> expected;
  for (const auto& [path, file] : fixture_files()) {
    if (file.extension() != ".js") continue;
    const std::string b64 = shell_output("openssl dgst -sha256 -binary '" + file.string() + "' | base64");
    // A SHA-256 digest is 32 bytes, which base64 writes as 44 characters; a failed command gives
    // another length and stops the test.
    ASSERT_EQ(b64.size(), 44u) << path;
    expected.push_back("'sha256-" + b64 + "'");
  }
  // Files come in path order and only this side is sorted, so equality shows that the table keeps
  // its list ordered by hash text.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> actual;
  for (const PolicyHash& h : table.script_hashes) {
    EXPECT_EQ(h.kind, PolicyHashKind::Script);
    // The opening quote and sha256- take 8 characters, the base64 text 44 and the closing quote 1.
    EXPECT_EQ(h.source.size(), 53u);
    actual.emplace_back(h.source);
  }
  EXPECT_EQ(actual, expected);
}

TEST(WebAssetTable, PolicyHashesAreTheScriptListPlusThePagesOwn) {
  const WebAssetTable& table = fixture_web_assets();
  const std::vector<PolicyHash> scripts(table.script_hashes.begin(), table.script_hashes.end());
  auto sources = [](const std::vector<PolicyHash>& v) {
    std::vector<std::string_view> out;
    for (const auto& h : v) out.push_back(h.source);
    return out;
  };
  for (const char* page : {"/index.html", "/nested/deeper/index.html", "/missing.html", "index.html"}) {
    // The fixture's pages add no hash of their own, so the result is the script list in the same
    // order, even for "index.html", which is not a key.
    EXPECT_EQ(sources(policy_hashes(table, page)), sources(scripts)) << page;
  }
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  // Passed in as the buffer's capacity and set by the encoder to the stream's length, to which the
  // buffer is then cut.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(BrotliDecompress, WholeStreamsOnly) {
  std::string big;
  // Each line has at least 7 bytes, so i stays below 43,000 and the product below 341 million,
  // within int.
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i * 7919 % 1000003) + "\n";
  const std::string stream = compress(big);
  ASSERT_LT(stream.size() * 2, big.size());  // output must outgrow the initial buffer several times

  struct Case {
    const char* name;
    std::string input;
    // Keeps a valid stream of nothing (an empty string) apart from input that is no whole stream
    // (nullopt).
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"grows well past the stored size", stream, big},
      {"empty file", compress(""), std::string()},
      {"truncated", stream.substr(0, stream.size() / 2), std::nullopt},
      {"trailing bytes", stream + "x", std::nullopt},
      {"not brotli", std::string("\xff\xff\xff\xff garbage", 13), std::nullopt},
      {"no bytes", std::string(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brotli_decompress(c.input), c.expected) << c.name;
  }
}

}  // namespace
