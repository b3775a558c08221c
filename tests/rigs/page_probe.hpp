#pragma once
// For tests of the shipped program that drive its pages: the program's main loop owns the main
// thread, the tests run on a thread of their own and ask a window's page for the value of a
// script expression through the page's own bridge. Errors: a page that does not answer within the
// limit gives nothing; a rejected expression answers {"err": reason}. Threading: the tests' thread
// (it waits); the answers arrive on the main thread.
#include "platform/base/thread.hpp"
#include "platform/webview/app.hpp"
#include "tests/rigs/run_on_main.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quenzar::test {

// What PageProbe::ask answers: the expression's value, or what it was rejected with.
inline nlohmann::json page_ok(nlohmann::json value) { return {{"ok", std::move(value)}}; }
inline nlohmann::json page_err(nlohmann::json reason) { return {{"err", std::move(reason)}}; }

class PageProbe {
 public:
  // In the program's set-up hook: listens for the pages' answers, then runs every test on a thread
  // of its own and ends the program with their verdict.
  void attach_and_run_tests(fw::App& app) {
    app_ = &app;
    app.listen(kAnswerEvent, [this](const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      answers_[payload.value("key", "")] = payload.value("answer", nlohmann::json());
      changed_.notify_all();
    });
    // The tests end the program with their verdict; nobody joins their thread. The stack is the
    // size a plain thread would have had.
    auto started = base::start_outliving_thread({"tests", std::size_t{8} << 20}, [&app] { app.exit(RUN_ALL_TESTS()); });
    if (!started) {
      std::fprintf(stderr, "the tests did not start: %s\n", started.error().full().c_str());
      app.exit(1);
    }
  }

  fw::App& app() const { return *app_; }

  // Evaluates `script` in the page of window `label` without waiting for it; false when the window
  // has no web view.
  bool run(const std::string& label, const std::string& script) { return evaluate(label, script, nullptr); }

  // The value of `expression` (a promise is awaited) in the page of window `label`: {"ok": value}
  // or {"err": reason}, or nothing within `limit`. The expression runs once, when the page has
  // loaded and its bridge is there; until then it is offered again.
  std::optional<nlohmann::json> ask(const std::string& label, const std::string& expression,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    using namespace std::chrono_literals;
    const std::string key = "probe" + std::to_string(++asked_);
    const std::string script =
        "(() => { if (!window.__QUENZAR__ || document.readyState !== 'complete') return false;"
        " Promise.resolve().then(() => (" +
        expression +
        ")).then((v) => ({ ok: v ?? null }), (e) => ({ err: e }))"
        ".then((answer) => window.__QUENZAR__.emit('" +
        std::string(kAnswerEvent) + "', { key: '" + key + "', answer })); return true; })()";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (evaluate(label, script, &key)) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [&] { return answers_.contains(key) || started_.contains(key); });
        if (started_.contains(key) && started_[key])
          changed_.wait_until(lock, deadline, [&] { return answers_.contains(key); });
        started_.erase(key);
        if (answers_.contains(key)) return answers_[key];
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // Asks until the page's expression gives `want`, within `limit`; the failure names the last answer.
  testing::AssertionResult shows(const std::string& label, const std::string& expression, const nlohmann::json& want,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<nlohmann::json> seen;
    do {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      seen = ask(label, expression, std::clamp(left, 100ms, std::chrono::milliseconds(5s)));
      if (seen == page_ok(want)) return testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return testing::AssertionFailure() << "in " << label << ": " << expression << " gave "
                                       << (seen ? seen->dump() : "no answer") << ", not " << want.dump();
  }

 private:
  static constexpr const char* kAnswerEvent = "test:answer";

  struct Started {
    PageProbe* probe;
    std::string key;
  };

  // With `key`, records whether the page took the question up (the script's value).
  bool evaluate(const std::string& label, const std::string& script, const std::string* key) {
    return run_on_main([&] {
      GtkWidget* view = app_->web_view(label);
      if (!view) return false;
      GAsyncReadyCallback done = key ? on_evaluated : nullptr;
      gpointer data = key ? new Started{this, *key} : nullptr;
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, done, data);
      return true;
    });
  }

  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    auto* started = static_cast<Started*>(data);
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    const bool taken = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    {
      std::lock_guard lock(started->probe->mutex_);
      started->probe->started_[started->key] = taken;
      started->probe->changed_.notify_all();
    }
    delete started;
  }

  fw::App* app_ = nullptr;
  std::atomic<int> asked_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, nlohmann::json> answers_;
  std::map<std::string, bool> started_;  // the pages' word on the questions still open
};

}  // namespace quenzar::test
