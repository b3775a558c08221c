// Runs the screen-share watch as the program does, printing each event, until it is killed.
// The screen-share test kills it outright to show that pw-dump does not outlive it.
#include "apps/desktop/detection/screen_share.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>

int main() {
  using namespace quenzar::detection;
  start_screen_share_watch(std::make_shared<ScreenShareState>(), std::make_shared<ScreenShareControl>(),
                           [](std::string_view event, const nlohmann::ordered_json& payload) {
                             std::printf("%.*s %s\n", static_cast<int>(event.size()), event.data(),
                                         payload.dump().c_str());
                             std::fflush(stdout);
                           });
  for (;;) pause();
}
