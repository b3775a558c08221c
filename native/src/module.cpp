// The addon's exported entry points: the registration, and the Node-API version it asks the host for.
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

// The host runs the finalizers of a module that declares the experimental API version inside the
// garbage collector's own callback; for any other version it defers them until its event loop turns, so
// a loop that never yields would keep the memory of every statement function it let go. Every finalizer
// of this addon touches no JavaScript value, which is what that mode asks of them (the host stops the
// process at once when one does).
extern "C" __attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() {
  return NAPI_VERSION_EXPERIMENTAL;
}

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
