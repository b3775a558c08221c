#pragma once
// Putting the addon's functions and classes on the module's exports object.
#include "frame/addon_error.hpp"

#include <vector>

namespace quenzar::addon {

struct FunctionExport {
  const char* js_name;        // the property name on exports
  const char* internal_name;  // named in the registration failure
  napi_callback callback;
};

struct MethodExport {
  const char* name;
  napi_callback callback;
};

struct ClassExport {
  const char* name;
  napi_callback constructor;
  std::vector<MethodExport> methods;  // instance methods, writable, enumerable and configurable
};

// Fails with "Failed to register function `<internal name>`".
NapiResult<Unit> export_function(napi_env env, napi_value exports, const FunctionExport& function);

// Fails with "Failed to register class `<name>`".
NapiResult<Unit> export_class(napi_env env, napi_value exports, const ClassExport& cls);

}  // namespace quenzar::addon
