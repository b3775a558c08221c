/*
 * Declares a table of function pointers and a matching index, both generated from the one list
 * QZ_NAPI_FUNCTIONS, so that a slot, its number and its symbol name stay in step. The struct takes
 * a typed pointer from each list entry, the enum a position, and node_api_table.cpp expands the
 * same list into the name strings that dlsym looks up. uv_run is not a Node-API function, so it is
 * added by hand after the list in all three places. bind_node_api has to run before the first call
 * through `api`, whose pointers start out null; afterwards each slot holds either the host's
 * function or a substitute.
 */
#pragma once
// Every Node-API function the addon may call, reached through one process-wide table that is filled by
// name from the host process when the module registers. The library links against no Node.js library;
// calling a napi_* symbol directly would fail to link (the addon is linked with -z defs).
#ifndef NAPI_VERSION
#define NAPI_VERSION 6
#endif
#include <node_api.h>

#include <cstddef>

// Node-API versions 1 to 6, in header order.
#define QZ_NAPI_FUNCTIONS(X)              \
  X(napi_get_last_error_info)             \
  X(napi_get_undefined)                   \
  X(napi_get_null)                        \
  X(napi_get_global)                      \
  X(napi_get_boolean)                     \
  X(napi_create_object)                   \
  X(napi_create_array)                    \
  X(napi_create_array_with_length)        \
  X(napi_create_double)                   \
  X(napi_create_int32)                    \
  X(napi_create_uint32)                   \
  X(napi_create_int64)                    \
  X(napi_create_string_latin1)            \
  X(napi_create_string_utf8)              \
  X(napi_create_string_utf16)             \
  X(napi_create_symbol)                   \
  X(napi_create_function)                 \
  X(napi_create_error)                    \
  X(napi_create_type_error)               \
  X(napi_create_range_error)              \
  X(napi_typeof)                          \
  X(napi_get_value_double)                \
  X(napi_get_value_int32)                 \
  X(napi_get_value_uint32)                \
  X(napi_get_value_int64)                 \
  X(napi_get_value_bool)                  \
  X(napi_get_value_string_latin1)         \
  X(napi_get_value_string_utf8)           \
  X(napi_get_value_string_utf16)          \
  X(napi_coerce_to_bool)                  \
  X(napi_coerce_to_number)                \
  X(napi_coerce_to_object)                \
  X(napi_coerce_to_string)                \
  X(napi_get_prototype)                   \
  X(napi_get_property_names)              \
  X(napi_set_property)                    \
  X(napi_has_property)                    \
  X(napi_get_property)                    \
  X(napi_delete_property)                 \
  X(napi_has_own_property)                \
  X(napi_set_named_property)              \
  X(napi_has_named_property)              \
  X(napi_get_named_property)              \
  X(napi_set_element)                     \
  X(napi_has_element)                     \
  X(napi_get_element)                     \
  X(napi_delete_element)                  \
  X(napi_define_properties)               \
  X(napi_is_array)                        \
  X(napi_get_array_length)                \
  X(napi_strict_equals)                   \
  X(napi_call_function)                   \
  X(napi_new_instance)                    \
  X(napi_instanceof)                      \
  X(napi_get_cb_info)                     \
  X(napi_get_new_target)                  \
  X(napi_define_class)                    \
  X(napi_wrap)                            \
  X(napi_unwrap)                          \
  X(napi_remove_wrap)                     \
  X(napi_create_external)                 \
  X(napi_get_value_external)              \
  X(napi_create_reference)                \
  X(napi_delete_reference)                \
  X(napi_reference_ref)                   \
  X(napi_reference_unref)                 \
  X(napi_get_reference_value)             \
  X(napi_open_handle_scope)               \
  X(napi_close_handle_scope)              \
  X(napi_open_escapable_handle_scope)     \
  X(napi_close_escapable_handle_scope)    \
  X(napi_escape_handle)                   \
  X(napi_throw)                           \
  X(napi_throw_error)                     \
  X(napi_throw_type_error)                \
  X(napi_throw_range_error)               \
  X(napi_is_error)                        \
  X(napi_is_exception_pending)            \
  X(napi_get_and_clear_last_exception)    \
  X(napi_is_arraybuffer)                  \
  X(napi_create_arraybuffer)              \
  X(napi_create_external_arraybuffer)     \
  X(napi_get_arraybuffer_info)            \
  X(napi_is_typedarray)                   \
  X(napi_create_typedarray)               \
  X(napi_get_typedarray_info)             \
  X(napi_create_dataview)                 \
  X(napi_is_dataview)                     \
  X(napi_get_dataview_info)               \
  X(napi_get_version)                     \
  X(napi_create_promise)                  \
  X(napi_resolve_deferred)                \
  X(napi_reject_deferred)                 \
  X(napi_is_promise)                      \
  X(napi_run_script)                      \
  X(napi_adjust_external_memory)          \
  X(napi_create_date)                     \
  X(napi_is_date)                         \
  X(napi_get_date_value)                  \
  X(napi_add_finalizer)                   \
  X(napi_create_bigint_int64)             \
  X(napi_create_bigint_uint64)            \
  X(napi_create_bigint_words)             \
  X(napi_get_value_bigint_int64)          \
  X(napi_get_value_bigint_uint64)         \
  X(napi_get_value_bigint_words)          \
  X(napi_get_all_property_names)          \
  X(napi_set_instance_data)               \
  X(napi_get_instance_data)               \
  X(napi_module_register)                 \
  X(napi_fatal_error)                     \
  X(napi_async_init)                      \
  X(napi_async_destroy)                   \
  X(napi_make_callback)                   \
  X(napi_create_buffer)                   \
  X(napi_create_external_buffer)          \
  X(napi_create_buffer_copy)              \
  X(napi_is_buffer)                       \
  X(napi_get_buffer_info)                 \
  X(napi_create_async_work)               \
  X(napi_delete_async_work)               \
  X(napi_queue_async_work)                \
  X(napi_cancel_async_work)               \
  X(napi_get_node_version)                \
  X(napi_get_uv_event_loop)               \
  X(napi_fatal_exception)                 \
  X(napi_add_env_cleanup_hook)            \
  X(napi_remove_env_cleanup_hook)         \
  X(napi_open_callback_scope)             \
  X(napi_close_callback_scope)            \
  X(napi_create_threadsafe_function)      \
  X(napi_get_threadsafe_function_context) \
  X(napi_call_threadsafe_function)        \
  X(napi_acquire_threadsafe_function)     \
  X(napi_release_threadsafe_function)     \
  X(napi_unref_threadsafe_function)       \
  X(napi_ref_threadsafe_function)

// Declared at global scope because that is where libuv's own C type lives; first named inside the
// namespace, it would become a different, unrelated type. The table only passes a pointer to it,
// so the incomplete type is enough and uv.h is not needed.
struct uv_loop_s;

namespace quenzar::addon {

// Each slot has the name of the function it points to, so a call reads `api.napi_throw(env,
// error)`. The uv_run slot has its signature written out by hand, since node_api.h does not
// declare that function; nothing here checks it against libuv.
struct NodeApiTable {
// The pointer type is taken from the declaration in node_api.h, so X(napi_throw) becomes
// `decltype(&::napi_throw) napi_throw;`. decltype does not evaluate its operand, so no reference
// to the symbol reaches the linker. The leading :: makes the lookup find the global function
// rather than the member of the same name. A listed name that the header does not declare at the
// chosen NAPI_VERSION stops the build here.
#define QZ_NAPI_MEMBER(name) decltype(&::name) name;
  QZ_NAPI_FUNCTIONS(QZ_NAPI_MEMBER)
#undef QZ_NAPI_MEMBER
  int (*uv_run)(uv_loop_s* loop, int mode);
};

// Scoped, so enumerators named like the global napi_* functions do not collide with them. The
// values serve as template arguments of bind_one and Substitute: a substitute must have the exact
// signature of the function it replaces and so has no parameter to spare for a name, and the index
// in its type tells it which one to report.
enum class NodeApiIndex : std::size_t {
#define QZ_NAPI_INDEX(name) name,
  // Values follow the list from zero: napi_get_last_error_info is 0, napi_get_undefined 1, and
  // uv_run comes right after the last list entry. kNodeApiNames has the same order, and a
  // difference between the two would make dlsym fetch one function into the slot of another.
  QZ_NAPI_FUNCTIONS(QZ_NAPI_INDEX)
#undef QZ_NAPI_INDEX
      uv_run,
  // Not a function: being last, it equals the number of names before it, uv_run included. A new
  // enumerator has to go above it.
  count_
};

// Follows the list by itself when an entry is added or removed.
inline constexpr std::size_t kNodeApiNameCount = static_cast<std::size_t>(NodeApiIndex::count_);
// The explicit size ties the definition to the enum. A surplus string there would not compile, but
// a forgotten one would leave a null pointer at the end, which bind_one would pass to dlsym.
extern const char* const kNodeApiNames[kNodeApiNameCount];

// The table every Node-API call of the addon goes through. Written by bind_node_api, read afterwards.
extern NodeApiTable api;

// Looks every name up in the host process's global scope; a name the host lacks is bound to a
// substitute that reports "Node-API symbol <name> has not been loaded" on stderr and fails the call.
// Returns the number of names that were missing.
std::size_t bind_node_api();

}  // namespace quenzar::addon
