#pragma once
// Strict decoding of command arguments. A missing key or a value of the wrong JSON type is an
// ArgumentError, which the dispatcher answers as the framework's argument error; nothing is
// coerced (no number from a string, no integer from a fraction, no out-of-range integer).
//
// To decode a record of your own, specialise ArgDecoder:
//   template <> struct ArgDecoder<CaptureConfig> {
//     static Decoded<CaptureConfig> decode(const nlohmann::json& v);  // Problem("...") when it does not decode
//   };
#include "platform/base/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quenzar::core {

// Answered as the framework's argument error ("command <command>: argument <key> <problem>").
struct ArgumentError {
  std::string command;
  std::string key;
  std::string problem;  // "is missing", "must be a string", "element 2 is out of range", ...
};

// What is wrong with a value, in words ("must be a string", "element 2 is out of range").
struct ArgProblem {
  std::string text;
};
inline ArgProblem Problem(std::string text) { return {std::move(text)}; }

// What a decoder gives: the value, or the problem.
template <class T>
using Decoded = Result<T, ArgProblem>;

template <class T, class = void>
struct ArgDecoder;

template <>
struct ArgDecoder<std::string> {
  static Decoded<std::string> decode(const nlohmann::json& v) {
    if (!v.is_string()) return Problem("must be a string");
    return Decoded<std::string>(v.get<std::string>());
  }
};

template <>
struct ArgDecoder<bool> {
  static Decoded<bool> decode(const nlohmann::json& v) {
    if (!v.is_boolean()) return Problem("must be a boolean");
    return v.get<bool>();
  }
};

template <class T>
struct ArgDecoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Decoded<T> decode(const nlohmann::json& v) {
    bool fits = false;
    if (v.is_number_unsigned()) {
      fits = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      fits = std::is_signed_v<T> ? n >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                                       n <= static_cast<std::int64_t>(std::numeric_limits<T>::max())
                                 : n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max();
    } else {
      return Problem("must be an integer");
    }
    if (!fits) return Problem("is out of range");
    return v.get<T>();
  }
};

template <>
struct ArgDecoder<double> {
  static Decoded<double> decode(const nlohmann::json& v) {
    if (!v.is_number()) return Problem("must be a number");
    return v.get<double>();
  }
};

// Any JSON value, null included.
template <>
struct ArgDecoder<nlohmann::json> {
  static Decoded<nlohmann::json> decode(const nlohmann::json& v) { return Decoded<nlohmann::json>(v); }
};

template <class T>
struct ArgDecoder<std::vector<T>> {
  static Decoded<std::vector<T>> decode(const nlohmann::json& v) {
    if (!v.is_array()) return Problem("must be an array");
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = ArgDecoder<T>::decode(v[i]);
      if (!item) return Problem("element " + std::to_string(i) + " " + item.error().text);
      out.push_back(std::move(item).value());
    }
    return out;
  }
};

// Missing or null gives nothing.
template <class T>
struct ArgDecoder<std::optional<T>> {
  static Decoded<std::optional<T>> decode(const nlohmann::json& v) {
    if (v.is_null()) return Decoded<std::optional<T>>(std::optional<T>());
    auto inner = ArgDecoder<T>::decode(v);
    if (!inner) return std::move(inner).error();
    return Decoded<std::optional<T>>(std::optional<T>(std::move(inner).value()));
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads `key` from the call's argument object and decodes it.
template <class T>
Result<T, ArgumentError> decode_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
  using Out = Result<T, ArgumentError>;
  auto fail = [&](std::string reason) {
    return Out(ArgumentError{std::string(command), std::string(key), std::move(reason)});
  };
  if (!args.is_object()) return fail("is missing: the arguments are not an object");
  auto it = args.find(key);
  if (it == args.end()) {
    if constexpr (IsOptional<T>::value) return Out(T());
    return fail("is missing");
  }
  auto decoded = ArgDecoder<T>::decode(*it);
  if (!decoded) return fail(std::move(decoded).error().text);
  return Out(std::move(decoded).value());
}

}  // namespace quenzar::core
