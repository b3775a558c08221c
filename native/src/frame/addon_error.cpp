// Node-API status names, and addon errors made into JavaScript Error objects and thrown.
#include "frame/addon_error.hpp"

#include <array>

namespace quenzar::addon {

namespace {
// Indexed by the numeric napi_status, so the order must follow that enum: 0 gives "Ok", 9
// "GenericFailure", 22 "NoExternalBuffersAllowed". A name inserted in the middle would shift the
// code of every later status.
constexpr std::array<std::string_view, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};
}  // namespace

AddonError own_error(std::string reason) { return AddonError{napi_generic_failure, std::move(reason)}; }

std::string_view status_name(int status) {
  // Status 22 passes as the last index; 23 and -1 both come out as "Unknown". The sign is tested
  // before the cast to an unsigned type.
  if (status < 0 || static_cast<std::size_t>(status) >= kStatusNames.size()) return "Unknown";
  return kStatusNames[static_cast<std::size_t>(status)];
}

napi_value make_js_error(napi_env env, const AddonError& error) {
  const std::string_view code = status_name(error.status);
  napi_value code_value = nullptr;
  napi_value message_value = nullptr;
  napi_value result = nullptr;
  if (api.napi_create_string_utf8(env, code.data(), code.size(), &code_value) != napi_ok) return nullptr;
  if (api.napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message_value) != napi_ok) {
    return nullptr;
  }
  // Both creators share one signature, so a single pointer serves either case; the code string
  // becomes the error's `code` property.
  const auto create = error.type_error ? api.napi_create_type_error : api.napi_create_error;
  if (create(env, code_value, message_value, &result) != napi_ok) return nullptr;
  return result;
}

void throw_error(napi_env env, const AddonError& error) {
  bool pending = false;
  if (api.napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  // A null from make_js_error means no error object could be built, and napi_throw is then
  // skipped.
  if (napi_value js_error = make_js_error(env, error)) api.napi_throw(env, js_error);
}

}  // namespace quenzar::addon
