// Test helper: reports the shell services' decisions for the environment it was started with.
//   quenzar_shell_probe            prints data_dir and the verbose flag (read twice, with the
//                                  variable flipped in between)
//   quenzar_shell_probe log <dir>  sets up the program's log in <dir> and writes DEBUG records
//                                  of the audio module and of another module
#include "data_dir.hpp"
#include "log_setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  using namespace quenzar;
  if (argc == 3 && std::string(argv[1]) == "log") {
    if (auto err = shell::setup_log(argv[2])) {
      log::error("quenzar_hud_lib", "application error: {}", *err);
      return 1;
    }
    log::debug("quenzar_hud_lib::audio::pipeline", "audio debug line");
    log::debug("quenzar_hud_lib::crash_watchdog", "watchdog debug line");
    log::info("webview", "webview info line");
    log::warn("webview", "webview warn line");
    return 0;
  }
  std::printf("data_dir=%s\n", shell::data_dir().c_str());
  bool first = shell::verbose_logging();
  const char* v = std::getenv("QUENZAR_LOG_VERBOSE");
  setenv("QUENZAR_LOG_VERBOSE", v != nullptr && std::string(v) == "1" ? "0" : "1", 1);
  bool second = shell::verbose_logging();
  std::printf("verbose=%d\nverbose_after_change=%d\n", first ? 1 : 0, second ? 1 : 0);
  return 0;
}
