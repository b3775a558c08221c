// Builds the application context on a thread of its own with an 8 MiB stack; a failure ends the
// process with status 101 and one line on stderr.
#include "apps/desktop/config/build_app_context.hpp"

#include "platform/base/thread.hpp"

#include <cstdio>
#include <cstdlib>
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

// The builder's failure is caught here, not by the thread's own catch: it becomes the one line the
// process ends with.
void run_job(Job& job) {
  try {
    job.result.emplace(job.builder());
  } catch (const std::exception& e) {
    job.failure = e.what();
  } catch (...) {
    job.failure = "unknown error";
  }
  if (!job.result && job.failure.empty()) job.failure = "no result";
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
  auto thread = base::start_thread({"app-context", kContextThreadStack}, [&job](std::stop_token) { run_job(job); });
  if (!thread) stop_startup("unable to create thread with 8MiB stack: " + thread.error().full());
  thread->join();
  if (!job.result) stop_startup("building the application context failed: " + job.failure);
  return std::move(*job.result);
}

AppContext build_app_context_on_thread(WebAssetTable assets) {
  return run_on_context_thread([assets] { return build_app_context(assets); });
}

}  // namespace quenzar::config
