// The addon's one exported entry point.
#include "frame/callback_frame.hpp"
#include "frame/node_api_table.hpp"
#include "registration.hpp"

#include <mutex>

namespace quenzar::addon {
namespace {

NapiResult<Unit> register_all(napi_env env, napi_value exports) {
  QZ_CHECK(register_keychain(env, exports));
  QZ_CHECK(register_database(env, exports));
  QZ_CHECK(register_stt_relay(env, exports));
  return Unit{};
}

}  // namespace
}  // namespace quenzar::addon

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace quenzar::addon;
  // Once per process; environments loading the addon later (worker threads) find the table filled.
  static std::once_flag bound;
  std::call_once(bound, [] { bind_node_api(); });
  run_call(env, [&]() -> NapiResult<napi_value> {
    QZ_CHECK(register_all(env, exports));
    return exports;
  });
  return exports;
}
