#pragma once
// A visitor made of lambdas, one per alternative: std::visit(base::overloaded{...}, v).
// Header-only; the addon uses it as well as the program.

namespace quenzar::base {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace quenzar::base
