#pragma once
// Shared by the device command tests: the audio module's rows run against a real application
// object (its runtime and path service, no windows), and the log read back from its file.
#include "apps/desktop/audio/module.hpp"
#include "platform/log/log.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/runtime.hpp"
#include "tests/rigs/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quenzar::audio::testing {

using namespace std::chrono_literals;

// Every record of every level goes to <dir>/hud.log for the life of the object.
struct LogCapture {
  quenzar::test::TempDir dir;
  LogCapture() {
    log::Config config;
    config.default_level = log::Level::Trace;
    config.file.dir = dir.path;
    EXPECT_EQ(log::configure(config), std::nullopt);
  }
  std::vector<std::string> lines() const {
    const std::string text = quenzar::test::read_file(dir.path / "hud.log");
    std::vector<std::string> out;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }
  // The first line ending in `tail`, waiting up to `limit` for a thread that writes it later.
  std::optional<std::string> wait_for_line_ending(const std::string& tail, std::chrono::milliseconds limit = 5s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      for (auto& l : lines())
        if (l.ends_with(tail)) return l;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }
};

// The audio module over an application whose data lives in a temporary XDG_DATA_HOME.
struct ModuleRig {
  quenzar::test::TempDir data;
  quenzar::test::ScopedEnv env;
  std::unique_ptr<fw::App> app;
  core::Module module = audio::module();

  ModuleRig() {
    env.set("XDG_DATA_HOME", data.path.string());
    fw::AppSettings settings;
    settings.identifier = "com.quenzar.devices-test";
    settings.runtime_threads = 2;
    app = std::make_unique<fw::App>(std::move(settings));
  }

  const core::CommandRow* row(std::string_view name) const {
    for (auto& r : module.commands)
      if (r.name == name) return &r;
    return nullptr;
  }
  bool is_task(std::string_view name) const {
    auto* r = row(name);
    return r && std::holds_alternative<core::TaskBody>(r->body);
  }

  // The row's answer: at once, or from its task on the application's runtime (bounded by `limit`).
  core::CommandResult call(std::string_view name, std::chrono::milliseconds limit = 10s) {
    auto* r = row(name);
    if (!r) {
      ADD_FAILURE() << "no row " << name;
      return nlohmann::json("no row");
    }
    core::CommandCall c{std::string(name), nlohmann::json::object(), "main", app.get()};
    if (auto* at_once = std::get_if<core::AtOnceBody>(&r->body)) return (*at_once)(c);
    auto future = boost::asio::co_spawn(app->runtime().executor(), std::get<core::TaskBody>(r->body)(std::move(c)),
                                        boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer within " << limit.count() << " ms";
      return nlohmann::json("no answer");
    }
    return future.get();
  }
};

// The answer's JSON value, or "<kind>: <message>" for a CommandError.
inline nlohmann::json value_of(const core::CommandResult& r) {
  if (auto* v = std::get_if<nlohmann::json>(&r)) return *v;
  if (auto* e = std::get_if<core::CommandError>(&r)) return std::string(core::kind_text(e->kind)) + ": " + e->message;
  return "<another answer form>";
}

}  // namespace quenzar::audio::testing
