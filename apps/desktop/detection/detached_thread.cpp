/*
 * Runs a caller's function on a detached thread that nobody can join, so its outcome is visible
 * only in the log. The name and body travel in a heap-allocated Start, which passes from the
 * spawner to thread_main once the thread exists.
 */
#include "apps/desktop/detection/detached_thread.hpp"

#include "platform/log/log.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>

namespace quenzar::detection {

namespace {

constexpr std::size_t kStackBytes = 2 * 1024 * 1024;
constexpr std::string_view kLog = "quenzar_hud_lib::detection";

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  // Takes ownership, so the body and its captures are destroyed on this thread after the body
  // ends.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.c_str());
  try {
    start->body();
  } catch (const std::exception& e) {
    log::error(kLog, "detection: thread ended by an exception: {}", e.what());
  } catch (...) {
    log::error(kLog, "detection: thread ended by an exception");
  }
  return nullptr;
}

}  // namespace

Status spawn_detached_thread(std::string name, std::function<void()> body) {
  // Linux limits a thread name to 15 bytes plus the terminator and rejects longer ones.
  auto start = std::make_unique<Start>(Start{name.substr(0, 15), std::move(body)});
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Error(std::strerror(rc));
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error(fmt::format("{} (os error {})", std::strerror(rc), rc));
  // Only after success: on the error return above, the unique_ptr still frees Start. The thread
  // may already have deleted it here, so it must not be read.
  start.release();
  return Ok{};
}

}  // namespace quenzar::detection
