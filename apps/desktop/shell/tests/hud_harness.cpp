// Test helper: the desktop program exactly as shipped, plus a native listener that prints the
// application-wide events the tests wait for, one line each: "event <name> <payload>".
#include "apps/desktop/shell/run_app.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  quenzar::shell::run_app(argc, argv, [](quenzar::fw::App& app) {
    for (const char* name : {"global-shortcut:activated", "deep-link-received", "daemon-repair-needed"}) {
      app.listen(name, [name](const nlohmann::json& payload) {
        std::printf("event %s %s\n", name, payload.dump().c_str());
        std::fflush(stdout);
      });
    }
  });
}
