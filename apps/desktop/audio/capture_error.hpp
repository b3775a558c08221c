#pragma once
// Failures of the capture side as values: a message with the chain of its causes, rendered
// outermost first and joined by ": ". A `MicError` anywhere in the chain marks the failure as
// "the requested input device is not there", which makes the supervisor fall back to the
// default input.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quenzar::audio {

// The microphone's own error: the requested device name was not among the input devices.
struct MicError {
  std::string requested;
};

struct Error {
  std::vector<std::string> chain;  // outermost first
  std::optional<MicError> mic;
};

inline Error make_error(std::string message) { return Error{{std::move(message)}, std::nullopt}; }

inline Error device_missing(std::string requested) {
  Error e{{"input device '" + requested + "' not found"}, MicError{requested}};
  return e;
}

// Puts `context` in front of an error: "context: cause: ...".
inline Error wrap(Error inner, std::string context) {
  inner.chain.insert(inner.chain.begin(), std::move(context));
  return inner;
}

inline std::string render(const Error& e) {
  std::string out;
  for (const auto& part : e.chain) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  Error take_error() { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, Error> v_;
};

using Status = Result<std::monostate>;
inline Status ok_status() { return Status(std::monostate{}); }

}  // namespace quenzar::audio
