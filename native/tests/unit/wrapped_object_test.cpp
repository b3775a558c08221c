// The `this` checks of every method, in their order: unwrap, class tag, borrow. Node-API is replaced by
// stubs that keep one wrapped pointer per fake object.
#include "frame/wrapped_object.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace quenzar::addon {
namespace {

// Keyed by the fake handle and emptied in SetUp. A test may also write an entry directly to
// imitate a wrap made elsewhere.
std::map<napi_value, void*> wrapped;
// The finalizers the garbage collector would run, run at the end of each test instead, so that a
// leak report under the sanitizers always means something.
std::vector<std::pair<napi_finalize, void*>> finalizers;

// A second wrap of the same object is refused before anything is recorded: the first pointer
// stays, and no finalizer will run for the rejected data, which the caller must therefore release.
napi_status stub_wrap(napi_env, napi_value object, void* data, napi_finalize finalize, void*, napi_ref*) {
  if (wrapped.count(object)) return napi_invalid_arg;
  wrapped[object] = data;
  if (finalize) finalizers.emplace_back(finalize, data);
  return napi_ok;
}

napi_status stub_unwrap(napi_env, napi_value object, void** data) {
  auto found = wrapped.find(object);
  if (found == wrapped.end()) return napi_invalid_arg;
  *data = found->second;
  return napi_ok;
}

// The handle is a bare number used as a map key. Nothing may dereference it.
napi_value fake_object(std::uintptr_t id) { return reinterpret_cast<napi_value>(id); }

const ClassTag kDatabase{"NativeDatabase"};
const ClassTag kRelay{"SttRelay"};

class WrappedObject : public testing::Test {
 protected:
  void SetUp() override {
    wrapped.clear();
    // Calls through the `api` table now reach the stubs, which ignore the environment; that is why
    // the tests can pass a null one.
    api.napi_wrap = stub_wrap;
    api.napi_unwrap = stub_unwrap;
  }
  void TearDown() override {
    // Runs after the test body has returned, so the borrows held in its local variables have ended
    // before the wrapped data goes.
    for (const auto& [finalize, data] : finalizers) finalize(nullptr, data, nullptr);
    finalizers.clear();
  }
};

TEST_F(WrappedObject, ThisChecksFailWithTheirCodesAndMessages) {
  ASSERT_TRUE(wrap_new(nullptr, fake_object(1), kDatabase, std::make_shared<int>(7)).ok());
  ASSERT_TRUE(wrap_new(nullptr, fake_object(2), kRelay, std::make_shared<int>(8)).ok());
  static int foreign_data = 0;  // wrapped by some other addon
  // Bypasses wrap_new, so the pointer carries no class tag of ours and no finalizer is registered
  // for it.
  wrapped[fake_object(3)] = &foreign_data;

  struct Case {
    std::uintptr_t object;
    napi_status status;
    const char* message;
  };
  // Object 4 was never wrapped, so the unwrap itself fails. Object 2 carries the other class's tag
  // and object 3 a foreign pointer; both unwrap, then fail the tag check with the same message.
  const Case cases[] = {
      {4, napi_invalid_arg, "Failed to unwrap exclusive reference of `NativeDatabase` type from napi value"},
      {2, napi_invalid_arg, "Value is not an instance of class `NativeDatabase`"},
      {3, napi_invalid_arg, "Value is not an instance of class `NativeDatabase`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    auto result = borrow_this(nullptr, fake_object(c.object), kDatabase);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().reason, c.message);
  }

  auto self = borrow_this(nullptr, fake_object(1), kDatabase);
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(*self.value().state<int>(), 7);
}

TEST_F(WrappedObject, ASecondBorrowWhileTheFirstIsActiveIsRefused) {
  ASSERT_TRUE(wrap_new(nullptr, fake_object(1), kDatabase, std::make_shared<int>(7)).ok());
  {
    auto first = borrow_this(nullptr, fake_object(1), kDatabase);
    ASSERT_TRUE(first.ok());
    auto second = borrow_this(nullptr, fake_object(1), kDatabase);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().status, napi_invalid_arg);
    EXPECT_EQ(second.error().reason, "The same native value cannot be borrowed mutably while another borrow is active");
  }
  // The block's end released the first borrow, and the refused second one left no mark that would
  // block this.
  EXPECT_TRUE(borrow_this(nullptr, fake_object(1), kDatabase).ok());
}

TEST_F(WrappedObject, AFailedWrapDropsTheStateAndNamesTheConstructor) {
  ASSERT_TRUE(wrap_new(nullptr, fake_object(1), kDatabase, std::make_shared<int>(1)).ok());
  auto state = std::make_shared<int>(2);
  // Object 1 is already wrapped, so stub_wrap answers napi_invalid_arg and wrap_new takes its
  // failure path.
  auto result = wrap_new(nullptr, fake_object(1), kDatabase, state);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().reason, "Failed to initialize class `constructor`");
  // wrap_new received a copy of the pointer. A count of 1 shows that copy was released, although
  // no finalizer was registered to do it.
  EXPECT_EQ(state.use_count(), 1);
}

}  // namespace
}  // namespace quenzar::addon
