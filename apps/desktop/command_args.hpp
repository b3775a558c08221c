#pragma once
// Strict decoding of command arguments. A missing key or a value of the wrong JSON type is an
// ArgumentError, which the dispatcher answers as the framework's argument error; nothing is
// coerced (no number from a string, no integer from a fraction, no out-of-range integer).
//
// To decode a record of your own, specialise ArgDecoder:
//   template <> struct ArgDecoder<CaptureConfig> {
//     static std::variant<CaptureConfig, std::string> decode(const nlohmann::json& v);  // string: the problem
//   };
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quenzar::shell {

// Answered as the framework's argument error ("command <command>: argument <key> <problem>").
struct ArgumentError {
  std::string command;
  std::string key;
  std::string problem;  // "is missing", "must be a string", "element 2 is out of range", ...
};

template <class T, class = void>
struct ArgDecoder;

template <>
struct ArgDecoder<std::string> {
  static std::variant<std::string, std::string> decode(const nlohmann::json& v) {
    if (!v.is_string()) return std::variant<std::string, std::string>(std::in_place_index<1>, "must be a string");
    return std::variant<std::string, std::string>(std::in_place_index<0>, v.get<std::string>());
  }
};

template <>
struct ArgDecoder<bool> {
  static std::variant<bool, std::string> decode(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::string("must be a boolean");
    return v.get<bool>();
  }
};

template <class T>
struct ArgDecoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::variant<T, std::string> decode(const nlohmann::json& v) {
    bool fits = false;
    if (v.is_number_unsigned()) {
      fits = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      fits = std::is_signed_v<T> ? n >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                                       n <= static_cast<std::int64_t>(std::numeric_limits<T>::max())
                                 : n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max();
    } else {
      return std::string("must be an integer");
    }
    if (!fits) return std::string("is out of range");
    return v.get<T>();
  }
};

template <>
struct ArgDecoder<double> {
  static std::variant<double, std::string> decode(const nlohmann::json& v) {
    if (!v.is_number()) return std::string("must be a number");
    return v.get<double>();
  }
};

// Any JSON value, null included.
template <>
struct ArgDecoder<nlohmann::json> {
  static std::variant<nlohmann::json, std::string> decode(const nlohmann::json& v) {
    return std::variant<nlohmann::json, std::string>(std::in_place_index<0>, v);
  }
};

template <class T>
struct ArgDecoder<std::vector<T>> {
  static std::variant<std::vector<T>, std::string> decode(const nlohmann::json& v) {
    if (!v.is_array()) return std::string("must be an array");
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = ArgDecoder<T>::decode(v[i]);
      if (item.index() == 1) return "element " + std::to_string(i) + " " + std::get<1>(item);
      out.push_back(std::move(std::get<0>(item)));
    }
    return out;
  }
};

// Missing or null gives nothing.
template <class T>
struct ArgDecoder<std::optional<T>> {
  static std::variant<std::optional<T>, std::string> decode(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = ArgDecoder<T>::decode(v);
    if (inner.index() == 1) return std::get<1>(inner);
    return std::optional<T>(std::move(std::get<0>(inner)));
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads `key` from the call's argument object and decodes it.
template <class T>
std::variant<T, ArgumentError> decode_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
  using Out = std::variant<T, ArgumentError>;
  auto fail = [&](std::string reason) {
    return Out(std::in_place_index<1>, ArgumentError{std::string(command), std::string(key), std::move(reason)});
  };
  if (!args.is_object()) return fail("is missing: the arguments are not an object");
  auto it = args.find(key);
  if (it == args.end()) {
    if constexpr (IsOptional<T>::value) return Out(std::in_place_index<0>);
    return fail("is missing");
  }
  auto decoded = ArgDecoder<T>::decode(*it);
  if (decoded.index() == 1) return fail(std::get<1>(decoded));
  return Out(std::in_place_index<0>, std::move(std::get<0>(decoded)));
}

}  // namespace quenzar::shell
