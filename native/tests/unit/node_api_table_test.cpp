// The Node-API table binds what the host process provides and substitutes what it lacks.
#include "frame/node_api_table.hpp"

#include <gtest/gtest.h>

// The test executable plays the host for one function (it is linked with its symbols exported).
extern "C" __attribute__((visibility("default"))) napi_status napi_get_undefined(napi_env, napi_value* result) {
  *result = reinterpret_cast<napi_value>(0x1234);
  return napi_ok;
}

namespace quenzar::addon {
namespace {

TEST(NodeApiTable, BindsHostFunctionsAndSubstitutesMissingOnesWithAFailure) {
  const std::size_t missing = bind_node_api();
  EXPECT_EQ(missing, kNodeApiNameCount - 1);
  EXPECT_EQ(kNodeApiNameCount, 138u);  // 137 Node-API functions and uv_run

  napi_value value = nullptr;
  EXPECT_EQ(api.napi_get_undefined(nullptr, &value), napi_ok);
  EXPECT_EQ(value, reinterpret_cast<napi_value>(0x1234));

  // A substitute reports on stderr at every use and fails, leaving outputs untouched.
  testing::internal::CaptureStderr();
  napi_value object = nullptr;
  EXPECT_EQ(api.napi_create_object(nullptr, &object), napi_generic_failure);
  EXPECT_EQ(api.napi_create_object(nullptr, &object), napi_generic_failure);
  EXPECT_EQ(api.uv_run(nullptr, 0), 0);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Node-API symbol napi_create_object has not been loaded\n"
            "Node-API symbol napi_create_object has not been loaded\n"
            "Node-API symbol uv_run has not been loaded\n");
}

TEST(NodeApiTable, NamesRunFromTheFirstToTheLastFunctionOfVersionSix) {
  EXPECT_STREQ(kNodeApiNames[0], "napi_get_last_error_info");
  EXPECT_STREQ(kNodeApiNames[static_cast<std::size_t>(NodeApiIndex::napi_get_instance_data)], "napi_get_instance_data");
  EXPECT_STREQ(kNodeApiNames[static_cast<std::size_t>(NodeApiIndex::napi_ref_threadsafe_function)],
               "napi_ref_threadsafe_function");
  EXPECT_STREQ(kNodeApiNames[kNodeApiNameCount - 1], "uv_run");
}

}  // namespace
}  // namespace quenzar::addon
