// The X11 global-shortcut service: accelerators turned into key grabs and released, as jobs of the
// grab thread.
#include "apps/desktop/shortcuts/native_shortcuts.hpp"

#include "apps/desktop/shortcuts/accelerator.hpp"

#include <fmt/format.h>

namespace quenzar::shortcuts {

NativeShortcuts::NativeShortcuts(std::string display, std::chrono::milliseconds limit)
    : grabs_(std::move(display), limit) {}

NativeShortcuts::~NativeShortcuts() = default;

Status NativeShortcuts::register_on(keygrab::GrabExchange& x, const std::vector<std::string>& accelerators,
                                    Delivery deliver) {
  std::vector<keygrab::KeyChord> chords;
  for (const auto& accelerator : accelerators) {
    auto trigger = parse_accelerator(accelerator);
    auto chord = trigger ? keygrab::chord_from_trigger(*trigger) : std::nullopt;
    if (!chord) return Error(fmt::format("{} is not a key combination this program can register", accelerator));
    chords.push_back(std::move(*chord));
  }
  for (std::size_t i = 0; i < accelerators.size(); ++i) {
    const auto& accelerator = accelerators[i];
    auto handler = [deliver, accelerator](keygrab::KeyState state) {
      if (deliver) deliver(accelerator, state);
    };
    if (auto r = x.grab(accelerator, chords[i], handler); !r) {
      for (std::size_t j = 0; j < i; ++j) (void)x.ungrab(accelerators[j]);
      return r;
    }
  }
  return Ok{};
}

Status NativeShortcuts::unregister_on(keygrab::GrabExchange& x, const std::vector<std::string>& accelerators) {
  Status outcome = Ok{};
  for (const auto& accelerator : accelerators) {
    if (!x.holds(accelerator)) continue;
    if (auto r = x.ungrab(accelerator); !r && outcome) outcome = r;
  }
  return outcome;
}

bool NativeShortcuts::is_registered(const std::string& accelerator) {
  if (closed_) return false;
  auto held =
      grabs_.run<bool>([accelerator](keygrab::GrabExchange& x) -> Result<bool> { return x.holds(accelerator); });
  return held && *held;
}

Status NativeShortcuts::register_shortcuts(const std::vector<std::string>& accelerators, Delivery deliver) {
  if (closed_) return Error(kShutDown);
  return grabs_.run<Ok>(
      [accelerators, deliver](keygrab::GrabExchange& x) { return register_on(x, accelerators, deliver); },
      [accelerators](keygrab::GrabExchange& x) { (void)unregister_on(x, accelerators); });
}

Status NativeShortcuts::unregister_shortcuts(const std::vector<std::string>& accelerators) {
  if (closed_) return Ok{};
  return grabs_.run<Ok>([accelerators](keygrab::GrabExchange& x) { return unregister_on(x, accelerators); });
}

void NativeShortcuts::close() {
  closed_ = true;
  grabs_.close();
}

}  // namespace quenzar::shortcuts
