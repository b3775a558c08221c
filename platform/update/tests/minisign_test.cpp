// Signature checks against files signed by the minisign program itself.
#include "platform/update/minisign.hpp"
#include "platform/update/tests/update_rig.hpp"

#include "platform/update/src/base64.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quenzar::update {
namespace {

using namespace testing;

// Gives the same bytes on every run, starting 7, 138, 18. The values repeat only after 251 bytes,
// so 300 bytes hold varied content and a moved or missing piece would show.
std::string package_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// Holds two key pairs and one package on disk. Tests sign the file but feed the check an in-memory
// copy, so they can alter the bytes without touching what was signed.
class MinisignFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    a = make_key(dir.path(), "a");
    b = make_key(dir.path(), "b");
    write_file(file, package);
  }

  // legacy selects the older signature form; otherwise the prehashed one is made. The result is a
  // parsed copy, which a test may modify field by field.
  SignatureFile signed_by(const MinisignKey& key, bool legacy, const std::string& comment = "version:1.0.0") {
    auto parsed = parse_signature_file(sign(key, file, comment, legacy));
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().message());
    return parsed.value();
  }

  PublicKey key_of(const MinisignKey& key) { return parse_public_key_file(key.public_text).value(); }

  // Feeds `bytes` in small pieces, as a download hands them over.
  static Result<Unit> check(const PublicKey& key, const SignatureFile& sig, std::string_view bytes,
                            std::uint64_t legacy_max = kLegacyMaxBytes) {
    auto c = SignatureCheck::begin(key, sig, legacy_max);
    if (!c.ok()) return c.error();
    // 300 bytes make 42 pieces of 7 and a last one of 6. Empty input calls update() not once and
    // goes straight to finish(), which must then refuse it.
    for (std::size_t i = 0; i < bytes.size(); i += 7) {
      auto r = c.value().update(bytes.substr(i, 7));
      if (!r.ok()) return r;
    }
    return c.value().finish();
  }

  // Members are initialised in the order they are declared, and file is built from dir.path(), so
  // dir must stay above it.
  TempDir dir;
  MinisignKey a, b;
  std::string package = package_bytes(300);
  fs::path file = dir.path() / "package.bin";
};

// Runs nine cases in both signature forms, 18 checks in all. Each starts from a new signature and
// an unaltered copy of the package, and only the untouched case may verify.
TEST_F(MinisignFiles, BothFormsVerifyAndRefuseEveryAlteration) {
  struct Case {
    const char* name;
    // Changes the parsed signature, the bytes or neither, just before the check. When by_b is set,
    // key b signs while the check still uses key a.
    std::function<void(SignatureFile&, std::string& bytes)> alter;  // with a signature by key a
    bool by_b = false;
    const char* error = nullptr;  // nullptr: verifies
  };
  // The messages tell two failures apart: changed file contents do not match, while a changed
  // signature, trusted comment or global signature counts as not signed by the key.
  const Case cases[] = {
      {"untouched", [](SignatureFile&, std::string&) {}},
      {"one file byte flipped", [](SignatureFile&, std::string& f) { f[150] ^= 1; }, false, "does not match"},
      {"file one byte short", [](SignatureFile&, std::string& f) { f.pop_back(); }, false, "does not match"},
      {"empty file", [](SignatureFile&, std::string& f) { f.clear(); }, false, "does not match"},
      {"signature byte flipped", [](SignatureFile& s, std::string&) { s.signature[3] ^= 1; }, false,
       "not signed by the update key"},
      {"trusted comment edited", [](SignatureFile& s, std::string&) { s.trusted_comment = "version:9.9.9"; }, false,
       "not signed by the update key"},
      {"global signature flipped", [](SignatureFile& s, std::string&) { s.global_signature[0] ^= 1; }, false,
       "not signed by the update key"},
      {"signed by another key", [](SignatureFile&, std::string&) {}, true, "signed with key"},
      // Another key's signature presented under our key id: only the cryptographic check can tell.
      {"other key, our key id", [](SignatureFile&, std::string&) {}, true, "not signed by the update key"},
  };
  for (bool legacy : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (legacy ? " (Ed)" : " (ED)"));
      auto sig = signed_by(c.by_b ? b : a, legacy);
      EXPECT_EQ(sig.algorithm, legacy ? SignatureAlgorithm::Legacy : SignatureAlgorithm::Prehashed);
      // The case is picked by its name, so renaming it in the table needs the same change here.
      // Without the swapped id, the check would stop at the differing key ids and never reach the
      // cryptography.
      if (std::string_view(c.name) == "other key, our key id") sig.key_id = key_of(a).key_id;
      std::string bytes = package;
      c.alter(sig, bytes);
      auto r = check(key_of(a), sig, bytes);
      if (!c.error) {
        EXPECT_TRUE(r.ok()) << r.error().message();
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      }
    }
  }
}

// The error has to show both ids in the form that minisign prints, so that a user can compare them
// with the key files.
TEST_F(MinisignFiles, KeyIdMismatchNamesBothIdsAsMinisignPrintsThem) {
  auto r = check(key_of(a), signed_by(b, false), package);
  ASSERT_FALSE(r.ok());
  // minisign writes the id into the public key's comment line
  auto id_of = [](const MinisignKey& k) {
    // The id runs from just after "key " to the end of the comment line. It is taken from
    // minisign's own output, so the expected text does not depend on the code under test.
    auto from = k.public_text.find("key ") + 4;
    return k.public_text.substr(from, k.public_text.find('\n', from) - from);
  };
  EXPECT_NE(r.error().message().find(id_of(a)), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find(id_of(b)), std::string::npos) << r.error().message();
}

TEST_F(MinisignFiles, LegacyFormOnlyUpToItsCap) {
  auto legacy = signed_by(a, true);
  // The cap is inclusive: a limit of 300 accepts the 300-byte package and a limit of 299 refuses
  // it. The prehashed form is then given a limit of 1 and must still pass.
  EXPECT_TRUE(check(key_of(a), legacy, package, package.size()).ok());
  auto over = check(key_of(a), legacy, package, package.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().message().find("too large for a legacy"), std::string::npos);
  // the prehashed form has no such cap
  EXPECT_TRUE(check(key_of(a), signed_by(a, false), package, 1).ok());
}

TEST_F(MinisignFiles, TrustedCommentIsKeptAsSigned) {
  // Tabs and the order of the fields must come through unchanged, because the comment is covered
  // by a signature and is later searched for its version word.
  auto sig = signed_by(a, false, "timestamp:1\tfile:package.bin\tversion:1.2.3");
  EXPECT_EQ(sig.trusted_comment, "timestamp:1\tfile:package.bin\tversion:1.2.3");
}

// After finish() the object accepts neither more data nor a second finish(), so one successful
// result cannot be stretched to cover further bytes.
TEST_F(MinisignFiles, ACheckIsSpentByFinish) {
  auto c = SignatureCheck::begin(key_of(a), signed_by(a, false));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.value().update(package).ok());
  ASSERT_TRUE(c.value().finish().ok());
  EXPECT_FALSE(c.value().update(package).ok());
  EXPECT_FALSE(c.value().finish().ok());
}

TEST_F(MinisignFiles, PublicKeyFilesAndSettings) {
  const std::string text = a.public_text;
  const auto nl = text.find('\n');
  // The key line is 56 Base64 characters, which decode to 42 bytes: 56 / 4 * 3. Cutting it to that
  // length leaves the line end out.
  const std::string comment = text.substr(0, nl), line = text.substr(nl + 1, 56);
  auto raw = *base64_decode(line);
  auto with_raw = [&](std::string r) { return comment + "\n" + base64(r) + "\n"; };
  std::string other_alg = raw;
  // Turns the algorithm mark "Ed" into "ED", which names a signature form but is not valid in a
  // key.
  other_alg[1] = 'D';
  struct Case {
    const char* name;
    std::string file;
    bool ok;
  };
  // Line ends are treated leniently, with CRLF and a missing last newline both accepted, while the
  // number of lines, the comment prefix and the key length are strict. Dropping one character
  // leaves 55, which is not a multiple of four.
  const Case cases[] = {
      {"as minisign writes it", text, true},
      {"without the last line end", comment + "\n" + line, true},
      {"with CRLF line ends", comment + "\r\n" + line + "\r\n", true},
      {"key line only", line + "\n", false},
      {"comment without its prefix", "minisign public key\n" + line + "\n", false},
      {"a third line", text + "extra\n", false},
      {"key line not Base64", comment + "\n" + line.substr(1) + "\n", false},
      {"key one byte short", with_raw(raw.substr(0, 41)), false},
      {"\"ED\" is no key algorithm", with_raw(other_alg), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_public_key_file(c.file);
    EXPECT_EQ(key.ok(), c.ok) << (key.ok() ? "" : key.error().message());
    if (c.ok) {
      EXPECT_EQ(key.value().key_id, key_of(a).key_id);
    }
    // The setting is the whole key file wrapped in Base64, so every case must get the same verdict
    // through both entry points.
    EXPECT_EQ(decode_public_key_setting(base64(c.file)).ok(), c.ok);
  }
  EXPECT_FALSE(decode_public_key_setting(a.setting() + "!").ok());
  EXPECT_FALSE(decode_public_key_setting(base64("a Base64 text that decodes to no key")).ok());
  // This line is valid Base64 and does hold the key, but it decodes to raw key bytes instead of
  // the text of a key file.
  EXPECT_FALSE(decode_public_key_setting(line).ok());  // the bare key line is not the setting's form
}

TEST_F(MinisignFiles, SignatureFilesThatAreNotOne) {
  const std::string good = sign(a, file, "version:1.0.0");
  std::vector<std::string> lines;
  // Only text ended by a newline is collected, so the four lines expected below also mean that the
  // file ends with one. The count is asserted before any line is indexed.
  for (std::size_t at = 0, nl; (nl = good.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(good.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](std::vector<std::string> l) {
    std::string s;
    for (auto& x : l) s += x + "\n";
    return s;
  };
  // Replaces one line in a copy and leaves the other three valid, so a refusal can only come from
  // line i.
  auto with = [&](std::size_t i, std::string v) {
    auto l = lines;
    l[i] = std::move(v);
    return join(l);
  };
  auto raw = *base64_decode(lines[1]);
  std::string unknown_alg = raw;
  unknown_alg[1] = 'x';
  struct Case {
    const char* name;
    std::string text;
  };
  // The length cases are each one byte short: 73 of the 74 bytes in the signature line, and 63 for
  // the global signature.
  const Case cases[] = {
      {"three lines", join({lines[0], lines[1], lines[2]})},
      {"five lines", good + "more\n"},
      {"no untrusted comment prefix", with(0, "comment")},
      {"no trusted comment prefix", with(2, "comment: version:1.0.0")},
      {"signature not Base64", with(1, "@@@@")},
      {"signature one byte short", with(1, base64(raw.substr(0, 73)))},
      {"unknown algorithm", with(1, base64(unknown_alg))},
      {"global signature short", with(3, base64(std::string(63, 'x')))},
  };
  // The unmodified file must parse first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(parse_signature_file(good).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_signature_file(c.text).ok());
  }
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    const char* decoded;  // nullptr: refused
  };
  // "Zh==" and "Zm9=" have the right shape, but their last character carries bits that belong to
  // no byte. 'g' is 100000 and 'h' is 100001, so accepting both would give "f" two spellings.
  // Padding in the middle, a trailing newline and the URL alphabet's '-' are refused as well.
  const Case cases[] = {
      {"", ""},          {"Zg==", "f"},         {"Zm8=", "fo"},
      {"Zm9v", "foo"},   {"Zm9vYg==", "foob"},  {"Zg=", nullptr},
      {"Zh==", nullptr}, {"Zm9=", nullptr},     {"Z===", nullptr},
      {"Zm=v", nullptr}, {"Zg==Zg==", nullptr}, {"Zm9v\n", nullptr},
      {"Zm-v", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = base64_decode(c.text);
    ASSERT_EQ(d.has_value(), c.decoded != nullptr);
    if (d) {
      EXPECT_EQ(*d, c.decoded);
    }
  }
}

}  // namespace
}  // namespace quenzar::update
