#pragma once
// What every fuzz target shares: property checks that abort with a readable message (libFuzzer
// and the corpus replay both treat the abort as a failure), and the split of one input into
// fields. No state beyond the name of the input being replayed; one thread.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::fuzz {

// Set by the corpus replay, so that a failed check names the file that made it fail.
inline std::string& current_input() {
  static std::string name;
  return name;
}

[[noreturn]] inline void fail(const char* file, int line, const char* condition, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n%s\n", file, line, condition, detail.c_str());
  if (!current_input().empty()) std::fprintf(stderr, "input: %s\n", current_input().c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes into at most `count` fields; the last field keeps the rest, NULs
// included. Missing fields are empty. Corpus files stay readable: one field per NUL-separated part.
inline std::vector<std::string_view> fields(std::string_view input, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.push_back(input);
  out.resize(count);
  return out;
}

// Fields that may hold any byte: each but the last is preceded by its length (one byte, the field
// cut short where the input ends); the last takes the rest. Missing fields are empty.
inline std::vector<std::string_view> sized_fields(std::string_view input, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const std::size_t n = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
    input.remove_prefix(input.empty() ? 0 : 1);
    out.push_back(input.substr(0, n));
    input.remove_prefix(std::min(n, input.size()));
  }
  out.push_back(input);
  return out;
}

}  // namespace quenzar::fuzz

// Builds a target's fixture (the expression) once, before the first input, so that no input is
// charged with its cost.
#define QZ_FUZZ_SET_UP(fixture)                        \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    (void)(fixture);                                   \
    return 0;                                          \
  }

// Checks a property of the code under test; the message is formatted only on failure.
#define FUZZ_CHECK(condition, ...)                                                                     \
  do {                                                                                                 \
    if (!(condition)) ::quenzar::fuzz::fail(__FILE__, __LINE__, #condition, fmt::format(__VA_ARGS__)); \
  } while (0)
