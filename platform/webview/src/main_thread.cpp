// Which thread is the main thread, and work posted to the GTK main context as idle sources.
#include "platform/webview/src/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace quenzar::fw::detail {

namespace {
// Holds the default id, which no running thread has, until mark_main_thread stores one;
// on_main_thread reads that as nothing recorded yet.
std::atomic<std::thread::id> g_main_thread{};
std::atomic<bool> g_loop_finished{false};

gboolean run_posted(gpointer data) {
  auto* f = static_cast<std::function<void()>*>(data);
  (*f)();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() {
  const auto id = g_main_thread.load();
  if (id != std::thread::id{}) return id == std::this_thread::get_id();
  // With no recorded thread, whichever thread currently owns the default context counts as the
  // main one.
  return g_main_context_is_owner(g_main_context_default());
}

void post_to_main(std::function<void()> f) {
  GSource* source = g_idle_source_new();
  // An idle source starts at a lower priority; raised to the default, posted work is not held back
  // by a steady stream of ordinary events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source owns the heap copy and frees it through free_posted when it is destroyed, whether
  // or not it ran.
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(f)), free_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void run_on_main_thread(std::function<void()> f) {
  if (on_main_thread())
    f();
  else
    post_to_main(std::move(f));
}

void set_main_loop_finished(bool finished) { g_loop_finished.store(finished); }
bool main_loop_finished() { return g_loop_finished.load(); }

}  // namespace quenzar::fw::detail
