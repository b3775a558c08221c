#pragma once
// Failures as values: `Result<T>` holds a value or an `Error`, a message with the chain of its
// causes, outermost first (`full()` gives "message: cause: cause" for logs and events).
// `Result<T, E>` carries another error type where a caller needs one (a command's CommandError).
// Header-only, no dependencies beyond fmt: the addon uses it as well as the program (with
// fmt header-only, so the addon needs no libfmt at run time).
#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quenzar {

struct Error {
  std::vector<std::string> chain;  // never empty

  Error() : chain{""} {}
  explicit Error(std::string message) : chain{std::move(message)} {}
  // Wraps this error as the cause of a new one.
  Error context(std::string message) const {
    Error e;
    e.chain.clear();
    e.chain.push_back(std::move(message));
    e.chain.insert(e.chain.end(), chain.begin(), chain.end());
    return e;
  }
  const std::string& message() const { return chain.front(); }
  std::string full() const { return fmt::format("{}", fmt::join(chain, ": ")); }
};

// The value of a Result that carries nothing but success.
struct Ok {};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result() requires std::is_same_v<E, Error> : v_(std::in_place_index<1>, Error("no result")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// For operations that return nothing or an error.
using Status = Result<Ok>;

}  // namespace quenzar

#define QZ_CONCAT_INNER(a, b) a##b
#define QZ_CONCAT(a, b) QZ_CONCAT_INNER(a, b)

// Evaluates a Result; on error returns that error from the enclosing function, else binds the value:
//   QZ_TRY(auto conn, pulse_connect());
#define QZ_TRY(decl, expr) QZ_TRY_IMPL(QZ_CONCAT(qz_try_, __LINE__), decl, expr)
#define QZ_TRY_IMPL(tmp, decl, expr)            \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()

// The same for a Result whose value is not needed.
#define QZ_CHECK(expr) QZ_CHECK_IMPL(QZ_CONCAT(qz_check_, __LINE__), expr)
#define QZ_CHECK_IMPL(tmp, expr)                  \
  do {                                            \
    auto tmp = (expr);                            \
    if (!tmp.ok()) return std::move(tmp).error(); \
  } while (0)
