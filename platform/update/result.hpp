#pragma once
// The updater's failures are the program's Error values; the error's message is the text callers
// pass on to the user unchanged.
#include "platform/base/result.hpp"

#include <string>
#include <utility>

namespace quenzar::update {

using Unit = Ok;

inline Error fail(std::string message) { return Error(std::move(message)); }

}  // namespace quenzar::update
