#pragma once
// Failures as values: an error is a message with the chain of its causes, outermost first.
// `full()` is the form "message: cause: cause" used in logs and events.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quenzar::audio {

struct Error {
  std::vector<std::string> chain;  // never empty

  Error() : chain{""} {}
  explicit Error(std::string message) : chain{std::move(message)} {}
  // Wraps this error as the cause of a new one.
  Error context(std::string message) const {
    Error e;
    e.chain.clear();
    e.chain.push_back(std::move(message));
    e.chain.insert(e.chain.end(), chain.begin(), chain.end());
    return e;
  }
  const std::string& message() const { return chain.front(); }
  std::string full() const { return fmt::format("{}", fmt::join(chain, ": ")); }
};

template <class T>
class Result {
 public:
  Result() : v_(Error("no result")) {}
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// For operations that return nothing or an error.
struct Ok {};
using Status = Result<Ok>;

}  // namespace quenzar::audio
