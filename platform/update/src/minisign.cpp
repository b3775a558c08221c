// Parses Minisign public keys and signature files, and checks an Ed25519 signature (the prehashed
// BLAKE2b-512 form, or the legacy form over the whole file) while the file arrives in pieces.
#include "platform/update/minisign.hpp"

#include "platform/update/src/base64.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::update {

namespace {

// The trailing space belongs to the prefix, so a line with nothing after the colon is refused.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines ending in "\n" or "\r\n"; the last line may lack its line end. A text ending in a line
// end yields no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so they are valid only as long as the caller's buffer.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    // When no line end is found, `end` is npos and substr takes the rest. "a\r\nb" gives "a" and
    // "b".
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Minisign shows a key id as the little-endian number in hexadecimal, without leading zeros.
std::string key_id_text(const KeyId& id) {
  // Walking from the last byte to the first puts id[0] in the lowest place: bytes 01 02 followed
  // by six zeros give 0x0201, shown as "201".
  std::uint64_t n = 0;
  for (auto it = id.rbegin(); it != id.rend(); ++it) n = (n << 8) | *it;
  return fmt::format("{:X}", n);
}

// Reads exactly N bytes without looking at the length of `from`, so callers must check the decoded
// size first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

// Answers false both for a signature that does not match and when OpenSSL cannot set up the key or
// context, so a failure inside the library counts as a refusal. Ed25519 does its own hashing: the
// digest argument stays null and the message must be given in one call.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& signature,
                    std::span<const std::uint8_t> message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<PublicKey> parse_public_key_file(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail("the public key is not a Minisign public-key file (an \"untrusted comment: \" line and a key line)");
  auto raw = base64_decode(lines[1]);
  if (!raw) return fail("the public key line is not Base64 text");
  // 42 is 2 bytes of algorithm, 8 of key id and 32 of key, the same offsets the copies below use.
  if (raw->size() != 42) return fail(fmt::format("the public key has {} bytes, not 42", raw->size()));
  if (raw->substr(0, 2) != "Ed") return fail("the public key is not an Ed25519 (\"Ed\") Minisign key");
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<PublicKey> decode_public_key_setting(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return fail("the public key setting is not Base64 text");
  return parse_public_key_file(*text);
}

Result<SignatureFile> parse_signature_file(std::string_view text) {
  auto lines = split_lines(text);
  // Exactly four lines are accepted, so an additional blank line at the end makes the file
  // invalid.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(
        "the signature is not a Minisign signature file (untrusted comment, signature, trusted comment, "
        "global signature)");
  auto raw = base64_decode(lines[1]);
  // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return fail("the signature line is not the Base64 of a Minisign signature");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the global signature line is not the Base64 of a signature");
  SignatureFile sig;
  // The two forms differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  auto alg = raw->substr(0, 2);
  if (alg == "ED") {
    sig.algorithm = SignatureAlgorithm::Prehashed;
  } else if (alg == "Ed") {
    sig.algorithm = SignatureAlgorithm::Legacy;
  } else {
    return fail("the signature's algorithm is neither \"ED\" nor \"Ed\"");
  }
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  // The prefix is cut off because the global signature covers only the text after it; keeping it
  // would make begin() refuse the file.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_bytes(sig.global_signature, *global);
  return sig;
}

// Whether `hash` is set selects the form: update() and finish() test it rather than the algorithm
// field. `whole` is filled only in the legacy form, and `seen` counts the bytes offered in both.
struct SignatureCheck::State {
  PublicKey key;
  SignatureFile signature;
  std::uint64_t legacy_max = 0;
  std::uint64_t seen = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> hash;  // prehashed form
  std::vector<std::uint8_t> whole;              // legacy form
  bool spent = false;
};

SignatureCheck::SignatureCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete State to
// delete it, and the header only declares it. A moved-from check has no state, so update() and
// finish() must not be called on it.
SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;
SignatureCheck::~SignatureCheck() = default;

Result<SignatureCheck> SignatureCheck::begin(const PublicKey& key, const SignatureFile& signature,
                                             std::uint64_t legacy_max_bytes) {
  // Comparing ids first gives a clear message naming both keys. The id is only a label; the proof
  // is in the Ed25519 checks.
  if (signature.key_id != key.key_id)
    return fail(fmt::format("the package was signed with key {}, not with the update key {}",
                            key_id_text(signature.key_id), key_id_text(key.key_id)));
  // The global signature covers the 64 signature bytes followed directly by the trusted comment,
  // which ties the comment to this one signature. The order must stay as it is.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, global_message))
    return fail("the signature's trusted comment is not signed by the update key");

  auto state = std::make_unique<State>();
  state->key = key;
  state->signature = signature;
  state->legacy_max = legacy_max_bytes;
  // The context is created for the prehashed form only; its absence later means legacy.
  if (signature.algorithm == SignatureAlgorithm::Prehashed) {
    state->hash.reset(EVP_MD_CTX_new());
    if (!state->hash || EVP_DigestInit_ex(state->hash.get(), EVP_blake2b512(), nullptr) != 1)
      return fail("BLAKE2b-512 is not available from OpenSSL");
  }
  return SignatureCheck(std::move(state));
}

Result<Unit> SignatureCheck::update(std::span<const std::uint8_t> bytes) {
  auto& s = *state_;
  if (s.spent) return fail("the signature check has already finished");
  s.seen += bytes.size();
  if (s.hash) {
    if (EVP_DigestUpdate(s.hash.get(), bytes.data(), bytes.size()) != 1) return fail("hashing the package failed");
    return Unit{};
  }
  // `seen` already includes this piece, so the limit is tested before the bytes are stored and the
  // buffer never exceeds it. A file of exactly legacy_max bytes passes.
  if (s.seen > s.legacy_max)
    return fail(
        fmt::format("the package is larger than {} bytes, too large for a legacy (\"Ed\") signature", s.legacy_max));
  s.whole.insert(s.whole.end(), bytes.begin(), bytes.end());
  return Unit{};
}

Result<Unit> SignatureCheck::finish() {
  auto& s = *state_;
  if (s.spent) return fail("the signature check has already finished");
  // Set before the verification, so a failed check cannot be resumed or repeated either; another
  // attempt needs a new begin().
  s.spent = true;
  bool ok;
  if (s.hash) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(s.hash.get(), digest.data(), &length) != 1 || length != digest.size())
      return fail("hashing the package failed");
    // In this form the signed message is the 64-byte digest, not the package's bytes.
    ok = ed25519_verify(s.key.key, s.signature.signature, digest);
  } else {
    ok = ed25519_verify(s.key.key, s.signature.signature, s.whole);
    // Swapping with an empty vector releases the package's memory at once, where clear() would
    // keep the capacity.
    std::vector<std::uint8_t>().swap(s.whole);
  }
  if (!ok) return fail("the package does not match its signature");
  return Unit{};
}

}  // namespace quenzar::update
