// Wrapping native state into JavaScript objects and the `this` check of methods, against the set
// of cells this addon wrapped on the thread.
#include "frame/wrapped_object.hpp"

#include <unordered_set>

namespace quenzar::addon {

namespace {

// Cells this addon wrapped on this JavaScript thread. napi_unwrap also succeeds on objects wrapped by
// other addons; only a pointer found here may be read as a cell.
thread_local std::unordered_set<const WrapCell*> live_cells;

// Runs in the garbage collector's own callback (see the module's API version): native state only.
void finalize_cell(node_api_basic_env, void* data, void*) {
  auto* cell = static_cast<WrapCell*>(data);
  live_cells.erase(cell);
  delete cell;
}

}  // namespace

NapiResult<Unit> require_construct_call(napi_env env, napi_callback_info info, const ClassTag& tag) {
  napi_value new_target = nullptr;
  QZ_CHECK(check(api.napi_get_new_target(env, info, &new_target), "Failed to initialize napi function call."));
  if (new_target == nullptr) {
    return AddonError{napi_invalid_arg,
                      std::string("Class constructor ") + tag.name + " cannot be invoked without 'new'", true};
  }
  return Unit{};
}

NapiResult<Unit> wrap_new(napi_env env, napi_value this_arg, const ClassTag& tag, std::shared_ptr<void> state) {
  auto* cell = new WrapCell{&tag, false, std::move(state)};
  live_cells.insert(cell);
  napi_status status = api.napi_wrap(env, this_arg, cell, finalize_cell, nullptr, nullptr);
  if (status != napi_ok) {
    live_cells.erase(cell);
    delete cell;
    return AddonError{status, "Failed to initialize class `constructor`"};
  }
  return Unit{};
}

NapiResult<Borrow> borrow_this(napi_env env, napi_value this_arg, const ClassTag& tag) {
  void* data = nullptr;
  napi_status status = api.napi_unwrap(env, this_arg, &data);
  if (status != napi_ok) {
    return AddonError{status,
                      std::string("Failed to unwrap exclusive reference of `") + tag.name + "` type from napi value"};
  }
  auto* cell = static_cast<WrapCell*>(data);
  if (!live_cells.contains(cell) || cell->tag != &tag) {
    return AddonError{napi_invalid_arg, std::string("Value is not an instance of class `") + tag.name + "`"};
  }
  if (cell->borrowed) {
    return AddonError{napi_invalid_arg,
                      "The same native value cannot be borrowed mutably while another borrow is active"};
  }
  return Borrow(cell);
}

}  // namespace quenzar::addon
