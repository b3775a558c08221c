/*
 * Runs a job on a detached pthread: start_worker moves it to the heap and passes the raw pointer
 * through pthread_create, and run takes that pointer back and frees the job after calling it.
 */
#include "apps/desktop/integration/worker_thread.hpp"

#include <memory>

#include <pthread.h>

namespace quenzar::integration {

namespace {
constexpr std::size_t kWorkerStack = 2 * 1024 * 1024;

void* run(void* data) {
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
  (*job)();
  return nullptr;
}
}  // namespace

bool start_worker(std::function<void()> job) {
  auto owned = std::make_unique<std::function<void()>>(std::move(job));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  int rc = pthread_attr_setstacksize(&attr, kWorkerStack);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, run, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  // A quick job may already be finished and freed here, so the pointer is given up without being
  // read.
  owned.release();  // the thread owns it now
  return true;
}

}  // namespace quenzar::integration
