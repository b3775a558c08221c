// The desktop program's entry point.
#include "apps/desktop/shell/run_app.hpp"

namespace {
[[noreturn]] void program_main(int argc, char** argv) { quenzar::shell::run_app(argc, argv); }
}  // namespace

int main(int argc, char** argv) { program_main(argc, argv); }
