#pragma once
// A value or an error, for operations that fail as values.
#include <utility>
#include <variant>

namespace quenzar::addon {

struct Unit {};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace quenzar::addon

#define QZ_CONCAT_INNER(a, b) a##b
#define QZ_CONCAT(a, b) QZ_CONCAT_INNER(a, b)

// Evaluates a Result; on error returns that error from the enclosing function, else binds the value.
#define QZ_TRY(decl, expr) QZ_TRY_IMPL(QZ_CONCAT(qz_try_, __LINE__), decl, expr)
#define QZ_TRY_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                 \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()

// Same, for a Result whose value is not needed.
#define QZ_CHECK(expr) QZ_CHECK_IMPL(QZ_CONCAT(qz_check_, __LINE__), expr)
#define QZ_CHECK_IMPL(tmp, expr) \
  do {                           \
    auto tmp = (expr);           \
    if (!tmp.ok()) return std::move(tmp).error(); \
  } while (0)
