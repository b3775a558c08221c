// How failures reach JavaScript: status names as codes, a pending exception kept, and a fault inside an
// operation turned into a GenericFailure instead of escaping into the host. Node-API is stubbed.
#include "frame/callback_frame.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenzar::addon {
namespace {

// Replaces four entries of the Node-API table with stubs and checks what run_call throws when an
// operation returns an error or throws a C++ exception. An error's code and message become stub
// strings, the strings become a FakeError, and stub_throw copies that into the global record the
// tests read. The globals outlive a single test, so the fixture resets them before each one.
struct Thrown {
  std::string code;
  std::string message;
  int count = 0;
};
Thrown thrown;
bool exception_pending = false;

struct FakeError {
  std::string code;
  std::string message;
};
// The stub's values live as long as the test, as a handle scope's would; freed in TearDown so that
// a leak report under the sanitizers always means something.
std::vector<std::unique_ptr<std::string>> strings;
// Held by pointer so that the address handed out as a napi_value stays valid when the vector
// grows.
std::vector<std::unique_ptr<FakeError>> errors;

// A napi_value is an opaque handle, so here it can carry the address of a stub string. Only the
// stubs ever turn it back.
napi_value as_value(std::string* s) { return reinterpret_cast<napi_value>(s); }
std::string& as_string(napi_value v) { return *reinterpret_cast<std::string*>(v); }

napi_status stub_pending(napi_env, bool* result) {
  *result = exception_pending;
  return napi_ok;
}
napi_status stub_string(napi_env, const char* s, std::size_t n, napi_value* result) {
  strings.push_back(std::make_unique<std::string>(s, n));
  *result = as_value(strings.back().get());
  return napi_ok;
}
napi_status stub_error(napi_env, napi_value code, napi_value message, napi_value* result) {
  errors.push_back(std::make_unique<FakeError>(FakeError{as_string(code), as_string(message)}));
  *result = reinterpret_cast<napi_value>(errors.back().get());
  return napi_ok;
}
napi_status stub_throw(napi_env, napi_value error) {
  const auto* e = reinterpret_cast<const FakeError*>(error);
  // The new record is complete before it is assigned, so the count read here is still the previous
  // one.
  thrown = Thrown{e->code, e->message, thrown.count + 1};
  return napi_ok;
}

class ErrorDelivery : public testing::Test {
 protected:
  void SetUp() override {
    thrown = {};
    exception_pending = false;
    api.napi_is_exception_pending = stub_pending;
    api.napi_create_string_utf8 = stub_string;
    api.napi_create_error = stub_error;
    api.napi_throw = stub_throw;
  }
  void TearDown() override {
    strings.clear();
    errors.clear();
  }
};

TEST_F(ErrorDelivery, CodesAreStatusNames) {
  // The rows past 22, the last status with a name here, and the negative one must give "Unknown"
  // and not read outside the names.
  const std::pair<int, const char*> cases[] = {
      {0, "Ok"},
      {1, "InvalidArg"},
      {3, "StringExpected"},
      {9, "GenericFailure"},
      {10, "PendingException"},
      {17, "BigintExpected"},
      {20, "DetachableArraybufferExpected"},
      {22, "NoExternalBuffersAllowed"},
      {23, "Unknown"},
      {99, "Unknown"},
      {-1, "Unknown"},
  };
  for (auto [status, name] : cases) EXPECT_EQ(status_name(status), name) << status;
}

TEST_F(ErrorDelivery, AnOperationErrorIsThrownWithItsCode) {
  EXPECT_EQ(run_call(nullptr,
                     []() -> NapiResult<napi_value> {
                       return AddonError{napi_string_expected, "bad"};
                     }),
            nullptr);
  EXPECT_EQ(thrown.code, "StringExpected");
  EXPECT_EQ(thrown.message, "bad");
}

TEST_F(ErrorDelivery, APendingExceptionStaysTheOneSeen) {
  exception_pending = true;
  (void)run_call(nullptr, []() -> NapiResult<napi_value> { return own_error("ours"); });
  // The count shows that nothing was thrown over the pending exception; "ours" is dropped.
  EXPECT_EQ(thrown.count, 0);
}

TEST_F(ErrorDelivery, AFaultInsideAnOperationFailsTheCallOnly) {
  (void)run_call(nullptr, []() -> NapiResult<napi_value> { throw std::logic_error("impossible state"); });
  EXPECT_EQ(thrown.code, "GenericFailure");
  EXPECT_EQ(thrown.message, "internal fault: impossible state");
  (void)run_call(nullptr, []() -> NapiResult<napi_value> { throw 42; });
  EXPECT_EQ(thrown.code, "GenericFailure");
  // The code would still read GenericFailure from the first fault, so only the count proves that
  // the thrown int, which is no std::exception, was reported as well.
  EXPECT_EQ(thrown.count, 2);
}

}  // namespace
}  // namespace quenzar::addon
