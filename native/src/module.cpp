// The addon's one exported entry point.
#include "frame/callback_frame.hpp"
#include "frame/node_api_table.hpp"
#include "registration.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>

namespace quenzar::addon {
namespace {

NapiResult<Unit> register_all(napi_env env, napi_value exports) {
  QZ_CHECK(register_keychain(env, exports));
  QZ_CHECK(register_database(env, exports));
  QZ_CHECK(register_stt_relay(env, exports));
  return Unit{};
}

// The addon carries its own OpenSSL. Left to initialise itself, it would register an exit handler that
// frees its global state while the runtime's and the blocking pool's threads may still be inside a TLS
// handshake or a secret-store session: process.exit() would then end in a crash instead of an exit. The
// first initialisation decides, so it happens here, before any of those threads exists.
void init_private_openssl() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

}  // namespace
}  // namespace quenzar::addon

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace quenzar::addon;
  // Once per process; environments loading the addon later (worker threads) find the table filled.
  static std::once_flag bound;
  std::call_once(bound, [] {
    init_private_openssl();
    bind_node_api();
  });
  run_call(env, [&]() -> NapiResult<napi_value> {
    QZ_CHECK(register_all(env, exports));
    return exports;
  });
  return exports;
}
