#pragma once
// Native state attached to the JavaScript objects of the addon's classes, and the `this` check of
// every method: the object must wrap a cell of this addon, of the method's own class, not in use.
#include "frame/addon_error.hpp"

#include <memory>
#include <utility>

namespace quenzar::addon {

// One per class; its address is the class's type tag.
struct ClassTag {
  const char* name;
};

struct WrapCell {
  const ClassTag* tag;
  bool borrowed = false;
  std::shared_ptr<void> state;
};

// The first step of a constructor: refuses a call without `new`, which would otherwise wrap the
// state onto whatever `this` the call has (the global object, for a plain call), for good. A TypeError
// with code "InvalidArg".
NapiResult<Unit> require_construct_call(napi_env env, napi_callback_info info, const ClassTag& tag);

// Wraps a new cell holding `state` onto `this`. Fails with "Failed to initialize class `constructor`".
NapiResult<Unit> wrap_new(napi_env env, napi_value this_arg, const ClassTag& tag, std::shared_ptr<void> state);

// The state of `this` for the duration of one method call.
class Borrow {
 public:
  explicit Borrow(WrapCell* cell) : cell_(cell) { cell_->borrowed = true; }
  Borrow(Borrow&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (cell_) cell_->borrowed = false;
  }

  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(cell_->state);
  }

 private:
  WrapCell* cell_;
};

// Unwraps and tests `this` against the class tag.
NapiResult<Borrow> borrow_this(napi_env env, napi_value this_arg, const ClassTag& tag);

}  // namespace quenzar::addon
