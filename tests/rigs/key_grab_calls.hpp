#pragma once
// The key-grab service as a test drives it: its deadline timers on a thread of the test's own, and
// calls made through its one entry with the service's limit as their deadline, waited for here
// (the service itself never waits). A call answered twice fails the test.
#include "platform/shortcuts/key_grabs.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace quenzar::test {

class KeyGrabCalls {
 public:
  explicit KeyGrabCalls(std::string display = {}, std::chrono::milliseconds limit = std::chrono::seconds(2))
      : service_(io_.get_executor(), std::move(display), limit) {}
  // The service closed first; its last timers end by their deadlines at the latest.
  ~KeyGrabCalls() {
    service_.close();
    work_.reset();
    timers_.join();
  }
  KeyGrabCalls(const KeyGrabCalls&) = delete;
  KeyGrabCalls& operator=(const KeyGrabCalls&) = delete;

  keygrab::X11KeyGrabs& service() { return service_; }

  // The answer to come.
  template <class R>
  std::future<Result<R>> ask(keygrab::X11KeyGrabs::Job<R> job, keygrab::X11KeyGrabs::Undo undo = {}) {
    struct Answered {
      std::promise<Result<R>> promise;
      std::atomic<bool> once{false};
    };
    auto answered = std::make_shared<Answered>();
    auto future = answered->promise.get_future();
    service_.call<R>(std::move(job), std::move(undo), service_.limit(), [answered](Result<R> r) {
      if (answered->once.exchange(true))
        ADD_FAILURE() << "a call was answered twice";
      else
        answered->promise.set_value(std::move(r));
    });
    return future;
  }

  // The answer, waited for well past the deadline: a loaded machine may serve the timer late.
  template <class R>
  Result<R> wait(keygrab::X11KeyGrabs::Job<R> job, keygrab::X11KeyGrabs::Undo undo = {}) {
    auto answer = ask<R>(std::move(job), std::move(undo));
    if (answer.wait_for(service_.limit() * 10) != std::future_status::ready) {
      ADD_FAILURE() << "no answer by ten times the deadline";
      return Error("no answer");
    }
    return answer.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread timers_{[this] { io_.run(); }};
  keygrab::X11KeyGrabs service_;
};

}  // namespace quenzar::test
