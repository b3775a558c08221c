// Opens an encrypted Secret Service session (key exchange over the bus) and decodes the secrets it
// returns.
#include "keychain/secret_session.hpp"

#include <openssl/crypto.h>

namespace quenzar::keychain {

namespace {

// Copies the bytes into a floating variant, which the enclosing g_variant_new takes over.
GVariant* byte_array(const Bytes& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), sizeof(std::uint8_t));
}

// The data pointer belongs to the array, hence the copy. An empty array gives an empty vector.
Bytes bytes_of(GVariant* array) {
  gsize n = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(array, &n, sizeof(std::uint8_t)));
  return Bytes(data, data + n);
}

}  // namespace

// Moving a SessionKey copies its bytes, so a session that was moved from still holds the key. Each
// instance wipes its own copy.
SecretServiceSession::~SecretServiceSession() { OPENSSL_cleanse(key.data(), key.size()); }

std::variant<SecretServiceSession, SecretServiceFailure> open_secret_session(const BusTarget& target) {
  auto connected = connect_session_bus(target);
  if (auto* failure = std::get_if<SecretServiceFailure>(&connected)) return std::move(*failure);
  SecretServiceSession session;
  session.bus = std::move(std::get<SecretBus>(connected));

  // The key pair is needed only for this exchange. It is a local, so its private half is wiped on
  // every return from here on.
  auto own = dh_generate();
  if (!own) return BusCallFailed{"could not generate the session's key pair"};
  auto reply = call_secrets(session.bus, kServicePath, kServiceIface, "OpenSession",
                            g_variant_new("(sv)", kSessionAlgorithm, byte_array(own->public_value)), "(vo)");
  if (auto* failure = std::get_if<SecretServiceFailure>(&reply)) return std::move(*failure);

  GVariant* output = nullptr;
  const gchar* path = nullptr;
  g_variant_get(std::get<VariantPtr>(reply).get(), "(v&o)", &output, &path);
  VariantPtr peer(output);
  // path points into reply, so it is copied while reply is still alive.
  session.path = path;
  // The variant may hold any type, and bytes_of may only be used on an array of bytes, so this
  // check has to come first.
  if (!g_variant_is_of_type(peer.get(), G_VARIANT_TYPE_BYTESTRING)) {
    return BusCallFailed{std::string("OpenSession returned output of type '") + g_variant_get_type_string(peer.get()) +
                         "', expected 'ay'"};
  }
  // Fails if the service's value is empty, longer than 128 bytes or outside 2 to p-2, or if the
  // derivation fails.
  auto key = dh_session_key(*own, bytes_of(peer.get()));
  if (!key) return BusCallFailed{"the service's public key is not usable"};
  session.key = *key;
  return session;
}

std::variant<GVariant*, SecretServiceFailure> encode_secret(const SecretServiceSession& session,
                                                            const std::string& plaintext) {
  auto encrypted = encrypt_secret(session.key, plaintext);
  if (!encrypted) return BusCallFailed{"could not encrypt the secret"};
  // Field order is session path, IV, ciphertext, content type. decode_secret reads the same
  // layout, with the IV in the parameters field.
  return g_variant_new("(o@ay@ays)", session.path.c_str(), byte_array(encrypted->iv), byte_array(encrypted->ciphertext),
                       "text/plain");
}

std::variant<SecretBytes, SecretServiceFailure> decode_secret(const SecretServiceSession& session, GVariant* secret) {
  GVariant* params = nullptr;
  GVariant* value = nullptr;
  // Expects a value already known to have type (oayays). The session path and content type are
  // skipped with null, and the two arrays come out as new references that p and v release.
  g_variant_get(secret, "(o@ay@ays)", nullptr, &params, &value, nullptr);
  VariantPtr p(params), v(value);
  auto plain = decrypt_secret(session.key, bytes_of(p.get()), bytes_of(v.get()));
  // A wrong IV length, a bad ciphertext length and bad padding all end up as the same
  // DecryptionFailed, with no detail kept.
  if (!plain) return DecryptionFailed{};
  return std::move(*plain);
}

}  // namespace quenzar::keychain
