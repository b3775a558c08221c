#pragma once
// Where the program keeps its small state files, and whether the user asked for verbose logs.
#include <filesystem>

namespace quenzar::core {

// QUENZAR_DATA_DIR (trimmed, when something remains), else $HOME/.quenzar, else ".quenzar".
// Reads the environment at every call and creates nothing.
std::filesystem::path data_dir();

// QUENZAR_LOG_VERBOSE is "1" or "true" in any ASCII case. Decided by the first call.
bool verbose_logging();

}  // namespace quenzar::core
