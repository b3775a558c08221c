// The jobs that register and release the page's accelerators as key grabs, run on the key-grab
// service's thread.
#include "apps/desktop/shortcuts/native_shortcuts.hpp"

#include "apps/desktop/shortcuts/accelerator.hpp"

#include <fmt/format.h>

namespace quenzar::shortcuts {

// Translates all accelerators before the first grab, so an unreadable one is refused with nothing
// to undo. chords[i] belongs to accelerators[i].
Status register_on(keygrab::GrabExchange& x, const std::vector<std::string>& accelerators, Delivery deliver) {
  std::vector<keygrab::KeyChord> chords;
  for (const auto& accelerator : accelerators) {
    auto trigger = parse_accelerator(accelerator);
    auto chord = trigger ? keygrab::chord_from_trigger(*trigger) : std::nullopt;
    if (!chord) return Error(fmt::format("{} is not a key combination this program can register", accelerator));
    chords.push_back(std::move(*chord));
  }
  for (std::size_t i = 0; i < accelerators.size(); ++i) {
    const auto& accelerator = accelerators[i];
    // The handler outlives this call, so it copies both deliver and the accelerator text; the page
    // gets back exactly the spelling it registered.
    auto handler = [deliver, accelerator](keygrab::KeyState state) {
      if (deliver) deliver(accelerator, state);
    };
    if (auto r = x.grab(accelerator, chords[i], handler); !r) {
      // Undoes the grabs made so far: if the third fails, i is 2 and entries 0 and 1 are released.
      // The grab's error is returned, whatever the releases give.
      for (std::size_t j = 0; j < i; ++j) (void)x.ungrab(accelerators[j]);
      return r;
    }
  }
  return Ok{};
}

Status unregister_on(keygrab::GrabExchange& x, const std::vector<std::string>& accelerators) {
  Status outcome = Ok{};
  for (const auto& accelerator : accelerators) {
    // Releasing a key that is not held is no error, so a repeated unregister succeeds.
    if (!x.holds(accelerator)) continue;
    // outcome tests true only until a failure is stored, which keeps the first one.
    if (auto r = x.ungrab(accelerator); !r && outcome) outcome = r;
  }
  return outcome;
}

}  // namespace quenzar::shortcuts
