// data_dir and the verbose flag, each decided in a fresh process started with a chosen environment.
#include "platform/process/child_env.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

using namespace quenzar::process;

namespace {

// Runs a probe program in a child process under a chosen environment and turns its "key=value"
// output lines into a map, which the tests compare with the expected settings. Each case gets its
// own child because the verbose flag is fixed by the first call in a process.
std::map<std::string, std::string> probe(std::vector<EnvEntry> env) {
  ChildCommand c;
  c.program = QUENZAR_SHELL_PROBE;
  c.env = std::move(env);
  auto r = run_child_output(c);
  EXPECT_TRUE(r.ok());
  std::map<std::string, std::string> out;
  // EXPECT_TRUE records a failure but does not return, so the result is tested again before its
  // value is used; a failed run yields an empty map.
  if (auto* o = (r.ok() ? &r.value() : nullptr)) {
    EXPECT_TRUE(o->exit.success()) << o->err;
    std::istringstream lines(o->out);
    for (std::string line; std::getline(lines, line);) {
      // Only the first "=" separates, so a value may contain more of them: "a=b=c" gives key "a"
      // and value "b=c".
      auto eq = line.find('=');
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

}  // namespace

TEST(DataDir, ChosenFromEnvironment) {
  struct Case {
    const char* name;
    std::vector<EnvEntry> env;
    const char* want;
  } cases[] = {
      {"override trimmed", {{"QUENZAR_DATA_DIR", " \t/tmp/q data \n"}, {"HOME", "/home/u"}}, "/tmp/q data"},
      {"unicode blanks trimmed", {{"QUENZAR_DATA_DIR", "\u00a0\u3000/tmp/q\u2003"}, {"HOME", "/home/u"}}, "/tmp/q"},
      {"blank override ignored", {{"QUENZAR_DATA_DIR", "  \t "}, {"HOME", "/home/u"}}, "/home/u/.quenzar"},
      {"empty override ignored", {{"QUENZAR_DATA_DIR", ""}, {"HOME", "/home/u"}}, "/home/u/.quenzar"},
      {"override not text", {{"QUENZAR_DATA_DIR", "/tmp/\xff"}, {"HOME", "/home/u"}}, "/home/u/.quenzar"},
      {"home", {{"HOME", "/home/u"}}, "/home/u/.quenzar"},
      {"empty home", {{"HOME", ""}}, ".quenzar"},
      {"no home", {}, ".quenzar"},
  };
  // A key the probe did not print reads as an empty string through operator[], which matches no
  // expected value and so fails the case.
  for (const auto& k : cases) EXPECT_EQ(probe(k.env)["data_dir"], k.want) << k.name;
}

TEST(VerboseFlag, DecidedOnceFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    const char* want;
  } cases[] = {
      {"1", "1"},  {"true", "1"}, {"TRUE", "1"}, {"True", "1"}, {"yes", "0"},        {"2", "0"},
      {" 1", "0"}, {"1 ", "0"},   {"", "0"},     {"0", "0"},    {std::nullopt, "0"},
  };
  for (const auto& k : cases) {
    std::vector<EnvEntry> env;
    // An absent value adds no entry at all, which keeps the unset case distinct from the one set
    // to an empty string.
    if (k.value) env.emplace_back("QUENZAR_LOG_VERBOSE", *k.value);
    auto out = probe(env);
    EXPECT_EQ(out["verbose"], k.want) << k.value.value_or("<unset>");
    // The probe flips the variable after the first call; the flag must not follow.
    EXPECT_EQ(out["verbose_after_change"], k.want) << k.value.value_or("<unset>");
  }
}
