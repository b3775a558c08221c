// Puts the addon's functions and classes, with their methods and properties, on the exports object.
#include "frame/exports.hpp"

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
  // The class is defined with no properties and its methods are then added to the prototype: methods
  // given to napi_define_class carry the engine's receiver check, which throws its own "Illegal
  // invocation" before the addon's checks of `this` (unwrap, class) can report what is wrong.
  napi_value constructor = nullptr;
  QZ_CHECK(check(
      api.napi_define_class(env, cls.name, std::strlen(cls.name), cls.constructor, nullptr, 0, nullptr, &constructor),
      failure));
  std::vector<napi_property_descriptor> properties;
  properties.reserve(cls.methods.size());
  for (const MethodExport& method : cls.methods) {
    // Made as named functions, so that stack traces and `name` show the method's name.
    napi_value function = nullptr;
    QZ_CHECK(
        check(api.napi_create_function(env, method.name, std::strlen(method.name), method.callback, nullptr, &function),
              failure));
    properties.push_back(napi_property_descriptor{
        method.name, nullptr, nullptr, nullptr, nullptr, function,
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable), nullptr});
  }
  napi_value prototype = nullptr;
  QZ_CHECK(check(api.napi_get_named_property(env, constructor, "prototype", &prototype), failure));
  QZ_CHECK(check(api.napi_define_properties(env, prototype, properties.size(), properties.data()), failure));
  QZ_CHECK(check(api.napi_set_named_property(env, exports, cls.name, constructor), failure));
  return Unit{};
}

}  // namespace quenzar::addon
