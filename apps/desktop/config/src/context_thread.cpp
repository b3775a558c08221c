#include "apps/desktop/config/build_app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace quenzar::config {
namespace {

struct Job {
  std::function<AppContext()> builder;
  std::optional<AppContext> result;
  std::string failure;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->result.emplace(job->builder());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  if (!job->result && job->failure.empty()) job->failure = "no result";
  return nullptr;
}

[[noreturn]] void stop_startup(const std::string& line) {
  std::string one_line = line;
  for (char& c : one_line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "%s\n", one_line.c_str());
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace

AppContext run_on_context_thread(std::function<AppContext()> builder) {
  Job job{std::move(builder), std::nullopt, {}};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, &run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop_startup(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  rc = pthread_join(thread, nullptr);
  if (rc != 0) stop_startup(std::string("failed to wait for the configuration thread: ") + std::strerror(rc));
  if (!job.result) stop_startup("building the application context failed: " + job.failure);
  return std::move(*job.result);
}

AppContext build_app_context_on_thread(WebAssetTable assets) {
  return run_on_context_thread([assets] { return build_app_context(assets); });
}

}  // namespace quenzar::config
