#pragma once
// The program's modules, listed once in the order of the set-up sequence, and the command table
// made of their rows.
#include "apps/desktop/core/module.hpp"
#include "apps/desktop/shell/dispatcher.hpp"

#include <vector>

namespace quenzar::shell {

// Made on first use and kept for the life of the process (tasks refer to its rows).
const std::vector<core::Module>& program_modules();

// The rows of program_modules(); throws std::runtime_error naming a command given twice.
const CommandTable& program_command_table();

}  // namespace quenzar::shell
