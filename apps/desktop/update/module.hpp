#pragma once
// Self-update as a module of the program: the updater is registered at set-up with the built-in
// endpoints and key (a key that cannot verify anything makes every check answer its problem; the
// registration itself never fails for it). Threading: the set-up step only reads settings.
#include "apps/desktop/core/module.hpp"

namespace quenzar::updater {

core::Module module();

}  // namespace quenzar::updater
