#pragma once
// For overlay tests that run GTK on the calling (main) thread: runs a task on the runtime and
// keeps the main loop turning until it answers, so that its closures for the main thread run.
#include "platform/webview/main_call.hpp"
#include "platform/webview/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

namespace quenzar::overlays::test {

template <class T>
T run_task(fw::Runtime& runtime, boost::asio::awaitable<T> task,
           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Answers need not be default-constructible: carried in an optional.
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  auto future = boost::asio::co_spawn(runtime.executor(), wrapped(std::move(task)), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task did not answer in time");
  }
  return std::move(*future.get());
}

// Turns the main loop for `d`.
inline void pump(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
}

// A window for an overlay label, unrealized, filled with one colour so a screenshot shows it.
inline GtkWindow* colored_window(const char* rgb, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + rgb + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  return GTK_WINDOW(window);
}

}  // namespace quenzar::overlays::test
