#include "exports.hpp"

#include <cstring>
#include <string>

namespace quenzar::addon {

NapiResult<Unit> export_function(napi_env env, napi_value exports, const FunctionExport& function) {
  const std::string failure = std::string("Failed to register function `") + function.internal_name + "`";
  napi_value value = nullptr;
  QZ_CHECK(check(api.napi_create_function(env, function.js_name, std::strlen(function.js_name), function.callback,
                                          nullptr, &value),
                 failure));
  QZ_CHECK(check(api.napi_set_named_property(env, exports, function.js_name, value), failure));
  return Unit{};
}

NapiResult<Unit> export_class(napi_env env, napi_value exports, const ClassExport& cls) {
  const std::string failure = std::string("Failed to register class `") + cls.name + "`";
  std::vector<napi_property_descriptor> properties;
  properties.reserve(cls.methods.size());
  for (const MethodExport& method : cls.methods) {
    properties.push_back(napi_property_descriptor{
        method.name, nullptr, method.callback, nullptr, nullptr, nullptr,
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable), nullptr});
  }
  napi_value constructor = nullptr;
  QZ_CHECK(check(api.napi_define_class(env, cls.name, std::strlen(cls.name), cls.constructor, nullptr,
                                       properties.size(), properties.data(), &constructor),
                 failure));
  QZ_CHECK(check(api.napi_set_named_property(env, exports, cls.name, constructor), failure));
  return Unit{};
}

}  // namespace quenzar::addon
