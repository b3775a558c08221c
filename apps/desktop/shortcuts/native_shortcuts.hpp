#pragma once
// The page's accelerators as key grabs (the "native" backend for X11 sessions): the jobs that
// register and release them on the key-grab service's exchange (platform/shortcuts/key_grabs.hpp),
// each press and release reported to a delivery function. The display is opened by the first
// grab, so a session without one fails only the calls that need it.
// Errors: texts naming the accelerator. Threading: the grab thread, inside the service's jobs;
// deliveries run there too.
#include "platform/base/result.hpp"
#include "platform/shortcuts/x11_grab_exchange.hpp"

#include <functional>
#include <string>
#include <vector>

namespace quenzar::shortcuts {

using Delivery = std::function<void(const std::string& accelerator, keygrab::KeyState state)>;

// Grabs every accelerator or none of them.
Status register_on(keygrab::GrabExchange& x, const std::vector<std::string>& accelerators, Delivery deliver);
// Releases those of `accelerators` held; the first failure is the answer, the others are still tried.
Status unregister_on(keygrab::GrabExchange& x, const std::vector<std::string>& accelerators);

}  // namespace quenzar::shortcuts
