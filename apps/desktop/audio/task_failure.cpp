// Logging an exception that escapes a capture's detached task, with the task's name.
#include "apps/desktop/audio/task_failure.hpp"

#include "apps/desktop/audio/relay_reader.hpp"

#include "platform/log/log.hpp"

namespace quenzar::audio {

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogEscapedException::operator()(const std::exception_ptr& e) const {
  if (e) log::error(kAudioLogTarget, "{} task ended by an exception: {}", task, exception_text(e));
}

}  // namespace quenzar::audio
