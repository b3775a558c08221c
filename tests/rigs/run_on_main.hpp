#pragma once
// For a test's own thread, which may wait: runs `f` on the GTK main thread through the framework's
// call_on_main and returns its value (at once when called on the main thread). Errors: the
// hand-over's text as std::runtime_error; an exception from `f` is rethrown here.
// Threading: any thread but a runtime thread (it blocks until the answer or the call's limit).
#include "platform/webview/main_call.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <glib.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace quenzar::test {

namespace detail {
template <class T>
boost::asio::awaitable<void> keep_answer(boost::asio::awaitable<Result<T>> call, std::optional<Result<T>>* into) {
  into->emplace(co_await std::move(call));
}
}  // namespace detail

template <class F>
auto run_on_main(F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (g_main_context_is_owner(g_main_context_default())) return f();
  // The waiting test thread runs the call's own executor.
  boost::asio::io_context io;
  const auto work = [&f]() -> R { return f(); };
  std::exception_ptr thrown;
  std::optional<Result<fw::MainValue<decltype(work)>>> got;
  boost::asio::co_spawn(io, detail::keep_answer(fw::call_on_main(work), &got),
                        [&thrown](std::exception_ptr e) { thrown = e; });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  if (!got->ok()) throw std::runtime_error(got->error().full());
  if constexpr (!std::is_void_v<R>) return std::move(got->value());
}

}  // namespace quenzar::test
