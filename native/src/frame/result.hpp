#pragma once
// The addon's failures as values: the program's result type (header-only), with `Unit` as the
// addon's name for a success that carries nothing. Errors here are always given explicitly
// (`Result<T, AddonError>`), so the addon takes nothing of the program's Error.
#include "platform/base/result.hpp"

#include <string>

namespace quenzar::addon {

using Unit = quenzar::Ok;

// A check that passes, or says what is wrong.
using Checked = quenzar::Result<Unit, std::string>;

template <class T, class E>
using Result = quenzar::Result<T, E>;

}  // namespace quenzar::addon
