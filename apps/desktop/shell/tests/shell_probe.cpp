// Test helper: reports the shell services' decisions for the environment it was started with.
//   quenzar_shell_probe            prints data_dir and the verbose flag (read twice, with the
//                                  variable flipped in between)
//   quenzar_shell_probe log <dir>  sets up the program's log in <dir> and writes DEBUG records
//                                  of the audio module and of another module
#include "apps/desktop/core/data_dir.hpp"
#include "apps/desktop/shell/log_setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  using namespace quenzar;
  if (argc == 3 && std::string(argv[1]) == "log") {
    if (auto r = shell::setup_log(argv[2]); !r) {
      log::error("quenzar_hud_lib", "application error: {}", r.error().full());
      return 1;
    }
    log::debug("quenzar_hud_lib::audio::pipeline", "audio debug line");
    log::debug("quenzar_hud_lib::crash_watchdog", "watchdog debug line");
    log::info("webview", "webview info line");
    log::warn("webview", "webview warn line");
    return 0;
  }
  std::printf("data_dir=%s\n", core::data_dir().c_str());
  bool first = core::verbose_logging();
  const char* v = std::getenv("QUENZAR_LOG_VERBOSE");
  setenv("QUENZAR_LOG_VERBOSE", v != nullptr && std::string(v) == "1" ? "0" : "1", 1);
  bool second = core::verbose_logging();
  std::printf("verbose=%d\nverbose_after_change=%d\n", first ? 1 : 0, second ? 1 : 0);
  return 0;
}
