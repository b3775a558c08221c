// A process for the scan's tests: started under any name (argv[0]) with any arguments, it idles
// until killed. QUENZAR_FIXTURE_COMM renames its comm (only a process itself may);
// QUENZAR_FIXTURE_REEXEC_AS=<name> makes it run its own file again under that argv[0]. With
// QUENZAR_FIXTURE_RECORD=corked it first opens a recording stream from the default source that
// stays corked (paused), which pacat cannot do.
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void idle() {
  for (;;) pause();
}

[[noreturn]] void record_corked() {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "fixture");
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) std::exit(2);
  while (pa_context_get_state(ctx) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) || pa_mainloop_iterate(loop, 1, nullptr) < 0) std::exit(3);
  }
  const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
  pa_stream* s = pa_stream_new(ctx, "corked capture", &format, nullptr);
  if (!s || pa_stream_connect_record(s, nullptr, nullptr, PA_STREAM_START_CORKED) < 0) std::exit(4);
  // Keep serving the connection so the stream stays; data never flows while corked.
  for (;;)
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) std::exit(5);
}

}  // namespace

int main() {
  if (const char* comm = std::getenv("QUENZAR_FIXTURE_COMM")) prctl(PR_SET_NAME, comm);
  if (const char* name = std::getenv("QUENZAR_FIXTURE_REEXEC_AS")) {
    usleep(300'000);
    unsetenv("QUENZAR_FIXTURE_REEXEC_AS");
    execl("/proc/self/exe", name, static_cast<char*>(nullptr));
  }
  const char* mode = std::getenv("QUENZAR_FIXTURE_RECORD");
  if (mode && std::strcmp(mode, "corked") == 0) record_corked();
  idle();
}
