// Minisign files and checks of the self-update. Modes by the first byte:
//   'k' public-key file, 's' signature file: whatever parses writes out again and parses the same;
//   'b' Base64: one text has one meaning (what decodes is exactly OpenSSL's encoding of the bytes);
//   otherwise a signing round: the rest is signed with a key made at start-up (OpenSSL), in both
//   forms, and the check accepts exactly the signed bytes and trusted comment, fed in any pieces,
//   and refuses one changed byte, another comment and another key id.
#include "fuzz/check.hpp"

#include "platform/update/minisign.hpp"
#include "platform/update/src/base64.hpp"

#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

namespace {

using namespace quenzar::update;

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
// hence the extra byte. Ten bytes need 4 * 4 + 1 = 17; the call returns 16, and the resize drops
// the NUL.
std::string encode64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The view borrows the array, so the array must outlive it; the callers here copy or encode it
// within the same expression.
template <std::size_t N>
std::string_view bytes_of(const std::array<std::uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

std::string key_file(const PublicKey& k) {
  return "untrusted comment: minisign public key\n" +
         encode64("Ed" + std::string(bytes_of(k.key_id)) + std::string(bytes_of(k.key))) + "\n";
}

// The trusted comment is written raw on its own line, so it must hold no line break. The last line
// is the global signature alone, without the algorithm tag or key id that lead the first one.
std::string signature_file(const SignatureFile& s) {
  const std::string alg = s.algorithm == SignatureAlgorithm::Prehashed ? "ED" : "Ed";
  return "untrusted comment: signature\n" +
         encode64(alg + std::string(bytes_of(s.key_id)) + std::string(bytes_of(s.signature))) +
         "\ntrusted comment: " + s.trusted_comment + "\n" + encode64(bytes_of(s.global_signature)) + "\n";
}

bool same(const SignatureFile& a, const SignatureFile& b) {
  return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

struct Signer {
  EVP_PKEY* key = nullptr;
  PublicKey public_key;

  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    // In and out: OpenSSL reads the room available from it and writes back the length used.
    std::size_t len = public_key.key.size();
    EVP_PKEY_get_raw_public_key(key, public_key.key.data(), &len);
    public_key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  }
  ~Signer() { EVP_PKEY_free(key); }

  // Ed25519 takes the whole message in one call and no separate digest, so the digest argument
  // stays null and there is no update step. Its signatures are always 64 bytes.
  std::array<std::uint8_t, 64> sign(std::string_view message) const {
    std::array<std::uint8_t, 64> out{};
    std::size_t len = out.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return out;
  }

  SignatureFile signature(std::string_view file, std::string comment, SignatureAlgorithm alg) const {
    SignatureFile s;
    s.algorithm = alg;
    s.key_id = public_key.key_id;
    // The prehashed form signs the 64-byte BLAKE2b-512 digest of the file, the legacy form the
    // file's own bytes.
    if (alg == SignatureAlgorithm::Prehashed) {
      unsigned char digest[64];
      unsigned int n = 0;
      EVP_Digest(file.data(), file.size(), digest, &n, EVP_blake2b512(), nullptr);
      s.signature = sign({reinterpret_cast<const char*>(digest), n});
    } else {
      s.signature = sign(file);
    }
    s.trusted_comment = std::move(comment);
    // Covers the signature's bytes followed by the comment, so both must be set first. This is
    // what ties the comment to the file.
    s.global_signature = sign(std::string(bytes_of(s.signature)) + s.trusted_comment);
    return s;
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

// The check's answer for `file` fed in pieces of `piece` bytes.
bool verifies(const PublicKey& key, const SignatureFile& sig, std::string_view file, std::size_t piece) {
  auto check = SignatureCheck::begin(key, sig);
  if (!check.ok()) return false;
  // The piece must be at least 1 or the loop would not advance. substr shortens the last piece,
  // and an empty file goes straight to finish().
  for (std::size_t at = 0; at < file.size(); at += piece)
    if (!check->update(file.substr(at, piece)).ok()) return false;
  return check->finish().ok();
}

void signing_round(std::string_view input) {
  // The first byte gives a comment length of 0 to 39: 'A' is 65, which gives 25. Empty input still
  // signs an empty file with an empty comment.
  const std::size_t comment_length = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 40;
  input.remove_prefix(input.empty() ? 0 : 1);
  std::string comment(input.substr(0, comment_length));
  for (char& c : comment)
    if (c == '\n' || c == '\r') c = ' ';  // one line of the file
  // substr throws when its start lies past the end. With a length of 25 and 10 bytes left, the
  // comment takes all 10 and the file is empty.
  const std::string_view file = input.substr(std::min(comment_length, input.size()));
  // Pieces of 1 to 5 bytes: a 13-byte file gives 4 and is fed as 4, 4, 4 and 1.
  const std::size_t piece = 1 + file.size() % 5;
  const auto& s = signer();
  for (auto alg : {SignatureAlgorithm::Prehashed, SignatureAlgorithm::Legacy}) {
    const SignatureFile sig = s.signature(file, comment, alg);
    const auto parsed = parse_signature_file(signature_file(sig));
    FUZZ_CHECK(parsed.ok() && same(parsed.value(), sig), "a signature file written by the signer does not parse");
    FUZZ_CHECK(verifies(s.public_key, parsed.value(), file, piece), "the signed bytes were refused");
    if (!file.empty()) {
      std::string changed(file);
      // Flipping one bit always gives a different byte and keeps the length, so only the content
      // can cause the refusal.
      changed[changed.size() / 2] ^= 0x01;
      FUZZ_CHECK(!verifies(s.public_key, sig, changed, piece), "a changed byte was accepted");
    }
    SignatureFile other_comment = sig;
    // The global signature still belongs to the old comment, so begin() must refuse before it sees
    // any file byte.
    other_comment.trusted_comment += "x";
    FUZZ_CHECK(!SignatureCheck::begin(s.public_key, other_comment).ok(), "another trusted comment was accepted");
    SignatureFile other_key = sig;
    // Both signatures stay valid, since neither covers the key id; the refusal has to come from
    // comparing ids.
    other_key.key_id[0] ^= 0xFF;
    FUZZ_CHECK(!SignatureCheck::begin(s.public_key, other_key).ok(), "another key id was accepted");
  }
}

}  // namespace

QZ_FUZZ_SET_UP(signer())

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = quenzar::fuzz::as_text(data, size);
  // Empty input gets a letter that no mode uses and so runs a signing round.
  const char mode = input.empty() ? 'v' : input[0];
  if (!input.empty()) input.remove_prefix(1);
  if (mode == 'k') {
    if (const auto key = parse_public_key_file(input); key.ok()) {
      const auto again = parse_public_key_file(key_file(key.value()));
      // Values are compared, not text, because key_file writes its own untrusted comment.
      FUZZ_CHECK(again.ok() && again->key == key->key && again->key_id == key->key_id,
                 "a parsed key does not write back");
    }
    (void)decode_public_key_setting(input);
  } else if (mode == 's') {
    if (const auto sig = parse_signature_file(input); sig.ok()) {
      const auto again = parse_signature_file(signature_file(sig.value()));
      FUZZ_CHECK(again.ok() && same(again.value(), sig.value()), "a parsed signature file does not write back");
      FUZZ_CHECK(sig->trusted_comment.find('\n') == std::string::npos, "a trusted comment spans lines");
    }
  } else if (mode == 'b') {
    // A lax decoder would read both "QQ==" and "QR==" as the byte 'A', ignoring the spare bits;
    // only the first is its encoding.
    if (const auto decoded = base64_decode(input))
      FUZZ_CHECK(encode64(*decoded) == input, "{:?} decoded though it is not the encoding of its bytes",
                 std::string(input));
    const auto back = base64_decode(encode64(input));
    FUZZ_CHECK(back && *back == input, "OpenSSL's encoding does not decode back");
  } else {
    signing_round(input);
  }
  return 0;
}
