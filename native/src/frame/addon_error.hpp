#pragma once
// The error value every failure of the addon becomes, and its delivery to JavaScript.
#include "frame/node_api_table.hpp"
#include "frame/result.hpp"

#include <string>
#include <string_view>

namespace quenzar::addon {

struct AddonError {
  napi_status status = napi_generic_failure;
  std::string reason;
  // Reaches JavaScript as a TypeError (still with its code) instead of a plain Error.
  bool type_error = false;
};

template <class T>
using NapiResult = Result<T, AddonError>;

// The addon's own failures carry GenericFailure.
AddonError own_error(std::string reason);

// The code string JavaScript sees for a status ("InvalidArg", "GenericFailure", ...; "Unknown" past 22).
std::string_view status_name(int status);

// napi_ok becomes Unit, anything else an AddonError with that status and message. Inline: it wraps every
// Node-API call, and the calls of one statement run add up.
inline NapiResult<Unit> check(napi_status status, std::string_view message) {
  if (status == napi_ok) [[likely]]
    return Unit{};
  return AddonError{status, std::string(message)};
}

// An Error object with `code` and message, for throwing or for rejecting a promise. Null if even that fails.
napi_value make_js_error(napi_env env, const AddonError& error);

// Throws the error, unless an exception is already pending: that one stays the one JavaScript sees.
void throw_error(napi_env env, const AddonError& error);

}  // namespace quenzar::addon
