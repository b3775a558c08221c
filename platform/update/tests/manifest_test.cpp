// Versions, their order, and reading the update manifest.
#include "platform/update/manifest.hpp"
#include "platform/update/version.hpp"
#include "platform/update/tests/update_rig.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenzar::update {
namespace {

// Pairs each accepted form with near misses, then checks how one full version is split into its
// fields.
TEST(Version, ParsesOnlyFullVersions) {
  const char* good[] = {"0.0.0",       "1.2.0",       "10.20.30",      "1.0.0-alpha",           "1.0.0-alpha.1",
                        "1.0.0-0.3.7", "1.0.0-x-y.z", "1.0.0+build.5", "1.0.0-rc.1+sha.5114f85"};
  // Each entry breaks one rule: too few or too many parts, leading zeros, empty identifiers, stray
  // characters around the version, or a number that does not fit in 64 bits. "1.2.3-01" shows that
  // the rule on leading zeros covers numeric pre-release identifiers too.
  const char* bad[] = {"",
                       "1",
                       "1.2",
                       "1.2.3.4",
                       "01.2.3",
                       "1.02.3",
                       "1.2.3-",
                       "1.2.3-01",
                       "1.2.3-a..b",
                       "1.2.3+",
                       "v1.2.3",
                       " 1.2.3",
                       "1.2.3 ",
                       "1.2.x",
                       "-1.2.3",
                       "1.2.3-a_b",
                       "99999999999999999999.0.0"};
  for (auto t : good) EXPECT_TRUE(parse_version(t).has_value()) << t;
  for (auto t : bad) EXPECT_FALSE(parse_version(t).has_value()) << t;
  // The build part "b7" appears in no parsed field but must stay in text, which keeps the input
  // unchanged.
  auto v = *parse_version("1.2.3-rc.1+b7");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.patch, 3u);
  EXPECT_EQ(v.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v.text, "1.2.3-rc.1+b7");
}

TEST(Version, OrderFollowsSemanticVersioning) {
  // The list must stay strictly ascending, since the loop below takes positions as the expected
  // order. beta.2 before beta.11 and 1.1.0 before 1.10.0 would fail under plain text comparison.
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0"};
  // All 144 ordered pairs of the 12 versions are compared, so each version is also checked against
  // itself and each pair in both directions.
  for (std::size_t i = 0; i < std::size(ascending); ++i)
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      auto c = compare_versions(*parse_version(ascending[i]), *parse_version(ascending[j]));
      EXPECT_EQ(c, i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  // Build metadata carries no precedence, so versions that differ only there are equal.
  EXPECT_EQ(compare_versions(*parse_version("1.0.0+a"), *parse_version("1.0.0+b")), std::strong_ordering::equal);
}

// Runs both acceptance rules over the same offers. They part only where the offer ranks equal to
// the current version: 1.2.0 and 1.2.0+rebuild are refused as an update but accepted as a repair.
TEST(Version, WhatAnUpdateAndARepairAccept) {
  struct Case {
    const char* offered;
    bool update, repair;
  };
  // 1.2.0-rc.1 is refused by both rules because a pre-release ranks below its release, although
  // the three numbers are the same.
  const Case cases[] = {{"1.1.9", false, false},        {"1.2.0-rc.1", false, false}, {"1.2.0", false, true},
                        {"1.2.0+rebuild", false, true}, {"1.2.1", true, true},        {"2.0.0", true, true}};
  const auto current = *parse_version("1.2.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    EXPECT_EQ(accept_newer(*parse_version(c.offered), current), c.update);
    EXPECT_EQ(accept_same_or_newer(*parse_version(c.offered), current), c.repair);
  }
}

// Supplies a valid manifest with a real signature, so that a test can change one thing and know
// what caused the refusal.
class ManifestText : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = testing::make_key(dir.path(), "k");
    testing::write_file(dir.path() / "p", "package");
    // The manifest carries the whole signature file as Base64, not just the signature bytes. The
    // signed comment names the same version as the manifest does.
    signature = testing::base64(testing::sign(key, dir.path() / "p", "version:1.3.0"));
  }
  // The linux-aarch64 entry is deliberately malformed, with a number as its url and no signature.
  // Reading another platform must succeed all the same, which shows that foreign entries are not
  // validated.
  nlohmann::json manifest() const {
    return {{"version", "1.3.0"},
            {"notes", "Fixes"},
            {"platforms",
             {{"linux-x86_64", {{"url", "https://cdn.example/q.AppImage"}, {"signature", signature}}},
              {"linux-aarch64", {{"url", 7}}}}}};
  }
  testing::TempDir dir;
  std::string signature;
};

TEST_F(ManifestText, ReadsTheEntryOfItsPlatformOnly) {
  auto m = parse_manifest(manifest().dump(), "linux-x86_64");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m.value().version.text, "1.3.0");
  EXPECT_EQ(m.value().notes, "Fixes");
  // The fixture sets no publication date, so its absence must not be an error.
  EXPECT_FALSE(m.value().pub_date);
  ASSERT_TRUE(m.value().package);
  EXPECT_EQ(m.value().package->url, "https://cdn.example/q.AppImage");
  EXPECT_EQ(m.value().package->signature.trusted_comment, "version:1.3.0");

  // A platform without an entry is a valid answer with no package. Updater::check relies on this
  // to report no update instead of a failure.
  auto other = parse_manifest(manifest().dump(), "linux-riscv64");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other.value().package);
}

TEST_F(ManifestText, RefusesWhatIsNotAManifest) {
  using json = nlohmann::json;
  // Every call starts from a fresh valid manifest, so changes do not carry over from one case to
  // the next.
  auto edit = [&](auto change) {
    json m = manifest();
    change(m);
    return m.dump();
  };
  // Returns a reference into the document passed in, so assigning to it or erasing from it edits
  // that copy.
  auto entry = [](json& m) -> json& { return m["platforms"]["linux-x86_64"]; };
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The third column is a fragment of the expected message. Matching it proves that the input was
  // refused for the intended reason and not by some earlier check. A missing version and one of
  // the wrong type share a message.
  const Case cases[] = {
      {"not JSON", "{\"version\":", "not JSON"},
      {"an array", "[]", "not a JSON object"},
      {"no version", edit([](json& m) { m.erase("version"); }), "no \"version\""},
      {"version a number", edit([](json& m) { m["version"] = 1.3; }), "no \"version\""},
      {"version not semantic", edit([](json& m) { m["version"] = "1.3"; }), "is not a version"},
      {"notes not text", edit([](json& m) { m["notes"] = json::array(); }), "\"notes\" is not text"},
      {"no platforms", edit([](json& m) { m.erase("platforms"); }), "no \"platforms\""},
      {"entry not an object", edit([&](json& m) { entry(m) = "x"; }), "not an object"},
      {"no url", edit([&](json& m) { entry(m).erase("url"); }), "no \"url\""},
      {"plain http url", edit([&](json& m) { entry(m)["url"] = "http://cdn.example/q"; }), "not an https URL"},
      {"file url", edit([&](json& m) { entry(m)["url"] = "file:///etc/passwd"; }), "not an https URL"},
      {"no signature", edit([&](json& m) { entry(m).erase("signature"); }), "no \"signature\""},
      {"signature not Base64", edit([&](json& m) { entry(m)["signature"] = "%%%"; }), "not Base64"},
      {"signature not a signature file", edit([&](json& m) { entry(m)["signature"] = testing::base64("sig"); }),
       "not a Minisign signature file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_manifest(c.text, "linux-x86_64");
    // A fatal assertion, because error() is read next. A failure here ends the whole test, and the
    // trace names the case that caused it.
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().message().find(c.error), std::string::npos) << m.error().message();
  }
}

}  // namespace
}  // namespace quenzar::update
