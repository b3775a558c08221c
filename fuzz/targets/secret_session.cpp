// A Secret structure (oayays) as the Secret Service returns it for GetSecret, in the wire form
// D-Bus delivers (untrusted, perhaps not in normal form), read under a session key. Checked: it
// reads exactly when its parameters are a 16-byte IV and its value decrypts (whole blocks ending in
// valid PKCS#7 padding), to the bytes a decryption without padding holds before the padding; and a
// secret the session encodes, sent over the wire, reads back as the same bytes.
#include "fuzz/aes_cbc_reference.hpp"
#include "fuzz/check.hpp"

#include "keychain/secret_session.hpp"

#include <algorithm>
#include <vector>

namespace {

using namespace quenzar::keychain;

struct Unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Owned = std::unique_ptr<GVariant, Unref>;

Owned from_wire(const void* data, std::size_t size) {
  GBytes* bytes = g_bytes_new(data, size);
  Owned v(g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(oayays)"), bytes, FALSE)));
  g_bytes_unref(bytes);
  return v;
}

Bytes child_bytes(GVariant* secret, gsize index) {
  Owned child(g_variant_get_child_value(secret, index));
  gsize n = 0;
  const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(child.get(), &n, 1));
  return Bytes(p, p + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // the session key, a secret to send, the Secret structure's wire data
  const auto f = quenzar::fuzz::sized_fields(quenzar::fuzz::as_text(data, size), 3);
  SecretServiceSession session;
  session.path = "/org/freedesktop/secrets/session/s1";
  for (std::size_t i = 0; i < f[0].size() && i < session.key.size(); ++i)
    session.key[i] = static_cast<std::uint8_t>(f[0][i]);

  const Owned secret = from_wire(f[2].data(), f[2].size());
  const auto read = decode_secret(session, secret.get());
  const auto want =
      quenzar::fuzz::cbc_reference_plaintext(session.key, child_bytes(secret.get(), 1), child_bytes(secret.get(), 2));
  const auto* plain = std::get_if<SecretBytes>(&read);
  FUZZ_CHECK((plain != nullptr) == want.has_value(), "a secret read: {}, decryptable: {}", plain != nullptr,
             want.has_value());
  if (plain) FUZZ_CHECK(plain->bytes == *want, "the secret's bytes differ from its decryption");

  const std::string text(f[1]);
  auto encoded = encode_secret(session, text);
  FUZZ_CHECK(std::holds_alternative<GVariant*>(encoded), "cannot encode {} bytes", text.size());
  const Owned sent(g_variant_ref_sink(std::get<GVariant*>(encoded)));
  const Owned received = from_wire(g_variant_get_data(sent.get()), g_variant_get_size(sent.get()));
  const auto back = decode_secret(session, received.get());
  const auto* again = std::get_if<SecretBytes>(&back);
  FUZZ_CHECK(again && again->bytes == text, "{} bytes sent do not read back", text.size());
  return 0;
}
