#include "apps/desktop/shortcuts/native_shortcuts.hpp"

#include "apps/desktop/shortcuts/accelerator.hpp"

#include <fmt/format.h>

namespace quenzar::shortcuts {

NativeShortcuts::NativeShortcuts(std::string display, std::chrono::milliseconds limit)
    : display_(std::move(display)), limit_(limit) {}

NativeShortcuts::~NativeShortcuts() = default;

Result<keygrab::X11KeyGrabs*> NativeShortcuts::grabs() {
  if (!grabs_) {
    QZ_TRY(grabs_, keygrab::X11KeyGrabs::open(display_, limit_));
  }
  return grabs_.get();
}

bool NativeShortcuts::is_registered(const std::string& accelerator) const {
  std::lock_guard lock(mutex_);
  return grabs_ && grabs_->is_grabbed(accelerator);
}

Status NativeShortcuts::register_shortcuts(const std::vector<std::string>& accelerators, Delivery deliver) {
  std::lock_guard lock(mutex_);
  std::vector<keygrab::KeyChord> chords;
  for (const auto& accelerator : accelerators) {
    auto trigger = parse_accelerator(accelerator);
    auto chord = trigger ? keygrab::chord_from_trigger(*trigger) : std::nullopt;
    if (!chord) return Error(fmt::format("{} is not a key combination this program can register", accelerator));
    chords.push_back(std::move(*chord));
  }
  QZ_TRY(auto* x11, grabs());
  for (std::size_t i = 0; i < accelerators.size(); ++i) {
    const auto& accelerator = accelerators[i];
    auto handler = [deliver, accelerator](keygrab::KeyState state) {
      if (deliver) deliver(accelerator, state);
    };
    if (auto r = x11->grab(accelerator, chords[i], handler); !r) {
      for (std::size_t j = 0; j < i; ++j) (void)x11->ungrab(accelerators[j]);
      return r;
    }
  }
  return Ok{};
}

Status NativeShortcuts::unregister_shortcuts(const std::vector<std::string>& accelerators) {
  std::lock_guard lock(mutex_);
  Status outcome = Ok{};
  for (const auto& accelerator : accelerators) {
    if (!grabs_ || !grabs_->is_grabbed(accelerator)) continue;
    if (auto r = grabs_->ungrab(accelerator); !r && outcome) outcome = r;
  }
  return outcome;
}

void NativeShortcuts::close() {
  std::lock_guard lock(mutex_);
  grabs_.reset();
}

}  // namespace quenzar::shortcuts
