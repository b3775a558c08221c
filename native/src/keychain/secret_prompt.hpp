#pragma once
// Running a Secret Service prompt: ask the service to show it and wait for its Completed signal.

#include "keychain/secret_bus.hpp"

#include <variant>

namespace quenzar::keychain {

// The prompt's result value (for CreateItem the new item's path, for Unlock the unlocked objects).
// Waits until the prompt completes, the bus connection closes or the service leaves the bus.
std::variant<VariantPtr, SecretServiceFailure> run_prompt(SecretBus& bus, const char* prompt_path);

}  // namespace quenzar::keychain
