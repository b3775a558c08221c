#pragma once
// Detached tasks of a capture: an exception that escapes one is logged with the task's name rather
// than vanishing with the coroutine frame. No errors of its own; the handler runs on the task's
// executor and only writes the log.
#include <exception>
#include <string>

namespace quenzar::audio {

// An escaped exception as text: its what() for a std::exception, "unknown exception" otherwise.
std::string exception_text(const std::exception_ptr& e);

// Completion handler for co_spawn in place of `detached`.
struct LogEscapedException {
  const char* task;
  void operator()(const std::exception_ptr& e) const;
};

}  // namespace quenzar::audio
