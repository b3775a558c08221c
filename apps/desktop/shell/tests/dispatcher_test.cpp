// The dispatcher and the command table: exact names, strict argument decoding, when each kind of
// body answers, error forms, one answer when a body throws, and names given twice.
#include "apps/desktop/shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/shell/modules.hpp"
#include "platform/base/gcc_false_warnings.hpp"

#include <boost/asio/io_context.hpp>

using namespace quenzar::shell;
using namespace quenzar::core;
using nlohmann::json;

namespace {

// A host that records answers; its tasks wait on an event loop until the test runs them.
struct FakeHost {
  std::vector<Answer> answers;
  // Declared after `answers`, so it is destroyed first: a task still waiting goes away while the
  // list it would write to is alive.
  boost::asio::io_context tasks;
  DispatchHost host() {
    // The answer function holds a pointer to this object, so the FakeHost must stay in place and
    // outlive each task started through it.
    return {[this](Answer a) { answers.push_back(std::move(a)); }, tasks.get_executor()};
  }
  void run_tasks() {
    tasks.run();
    // run() leaves the context stopped once its work is done; without restart() a later run would
    // return at once and leave new tasks waiting.
    tasks.restart();
  }
};

// Puts the rows in a single module of their own, so a test's table holds none of the program's
// commands.
CommandTable table_of(std::vector<CommandRow> rows) {
  Module m;
  m.name = "test";
  m.commands = std::move(rows);
  return CommandTable::assemble({m}).value();
}

// Task rows in tests: a plain function run as the task's body.
TaskBody task(std::function<CommandResult(const CommandCall&)> body) {
  // The call is taken by value and so lives in the coroutine's frame. `body` is a capture and
  // lives in the lambda object instead, which must outlast the running task.
  return [body](CommandCall c) -> boost::asio::awaitable<CommandResult> { co_return body(c); };
}

// The last field is null in every call built here, so a row run through this helper has to cope
// without it.
CommandCall call(std::string name, json args = json::object(), std::string window = "main") {
  return CommandCall{std::move(name), std::move(args), std::move(window), nullptr};
}

}  // namespace

TEST(Dispatcher, ExactNamesOnly) {
  struct Case {
    const char* name;
    bool known;
  } cases[] = {
      {"read_ipc_token", true},      {"capture_screen_text", true},
      {"Read_ipc_token", false},     {"READ_IPC_TOKEN", false},
      {"read_ipc_token ", false},    {" read_ipc_token", false},
      {"read_ipc", false},           {"read_ipc_token_x", false},
      {"read-ipc-token", false},     {"", false},
      {"plugin:app|version", false},
  };
  for (const auto& k : cases) {
    FakeHost h;
    // The result tells only whether the name is in the table; how the command itself fared is told
    // by the answer.
    EXPECT_EQ(dispatch(program_command_table(), call(k.name), h.host()), k.known) << k.name;
    // Runs whatever the row left on the loop before counting, so the check fits rows that answer
    // at once and rows that answer from a task. For an unknown name it would also bring out a late
    // answer.
    h.run_tasks();
    EXPECT_EQ(h.answers.size(), k.known ? 1u : 0u) << k.name;  // unknown: no answer of our own
  }
}

TEST(Dispatcher, StrictArgumentDecoding) {
  // Raised by the body only after its last argument is decoded, so it shows whether a bad argument
  // kept the body from running.
  int runs = 0;
  QUENZAR_GCC_FALSE_MAYBE_UNINITIALIZED_BEGIN
  auto table = table_of({
      {"texts", AtOnceBody([&](const CommandCall& c) -> CommandResult {
         // Each of these lines declares its variable or ends the body with the decoding error.
         // They run in order, so the first bad argument is the one reported: arguments given as an
         // array fail on `a`.
         QUENZAR_ARG(std::string, a, c, "a");
         // Missing and null both give an empty optional, but a value that is there must still fit:
         // 2147483648 is one above the 32-bit maximum and is refused, not wrapped.
         QUENZAR_ARG(std::optional<std::int32_t>, x, c, "x");
         // Takes a value of whatever type, null included, yet the key itself must be present.
         QUENZAR_ARG(json, any, c, "any");
         QUENZAR_ARG(std::optional<bool>, flag, c, "flag");
         // Elements are checked one by one and numbered from zero: in {1, -1} the -1 is reported
         // as element 1, while 0 and 4294967295 are the two ends of the range and pass.
         QUENZAR_ARG(std::optional<std::vector<std::uint32_t>>, counts, c, "counts");
         (void)flag, (void)counts;
         ++runs;
         // Both arms are wrapped in json because a conditional needs one common type, which an
         // integer and nullptr do not have.
         return json{{"a", a}, {"x", x ? json(*x) : json(nullptr)}, {"any", any}};
       })},
  });
  QUENZAR_GCC_FALSE_WARNING_END
  struct Case {
    const char* name;
    json args;
    std::optional<std::string> error;  // nothing: the body runs
  } cases[] = {
      {"all given", {{"a", "t"}, {"x", -5}, {"any", nullptr}}, std::nullopt},
      {"optional missing", {{"a", "t"}, {"any", 1}}, std::nullopt},
      {"optional null", {{"a", "t"}, {"x", nullptr}, {"any", "s"}}, std::nullopt},
      {"missing text", {{"x", 1}, {"any", 1}}, "command texts: argument a is missing"},
      {"number for text", {{"a", 1}, {"any", 1}}, "command texts: argument a must be a string"},
      {"null for text", {{"a", nullptr}, {"any", 1}}, "command texts: argument a must be a string"},
      {"fraction for integer", {{"a", "t"}, {"x", 1.5}, {"any", 1}}, "command texts: argument x must be an integer"},
      {"text for integer", {{"a", "t"}, {"x", "1"}, {"any", 1}}, "command texts: argument x must be an integer"},
      {"integer too large", {{"a", "t"}, {"x", 2147483648LL}, {"any", 1}}, "command texts: argument x is out of range"},
      {"integer too small",
       {{"a", "t"}, {"x", -2147483649LL}, {"any", 1}},
       "command texts: argument x is out of range"},
      {"any value still required", {{"a", "t"}}, "command texts: argument any is missing"},
      {"boolean and list", {{"a", "t"}, {"any", 1}, {"flag", false}, {"counts", {0, 4294967295u}}}, std::nullopt},
      {"text for boolean",
       {{"a", "t"}, {"any", 1}, {"flag", "true"}},
       "command texts: argument flag must be a boolean"},
      {"list element of the wrong type",
       {{"a", "t"}, {"any", 1}, {"counts", {1, -1}}},
       "command texts: argument counts element 1 is out of range"},
      {"object for list",
       {{"a", "t"}, {"any", 1}, {"counts", {{"k", 1}}}},
       "command texts: argument counts must be an array"},
      {"arguments not an object", json::array({"t"}),
       "command texts: argument a is missing: the arguments are not an object"},
  };
  for (const auto& k : cases) {
    FakeHost h;
    // `runs` is shared by all the cases, so each one compares with the count it started from.
    int before = runs;
    ASSERT_TRUE(dispatch(table, call("texts", k.args), h.host()));
    // Checked without running the host's tasks: a decoding error in an at-once body is answered
    // before dispatch returns, like a success.
    ASSERT_EQ(h.answers.size(), 1u) << k.name;
    EXPECT_EQ(h.answers[0].ok, !k.error) << k.name;
    EXPECT_EQ(runs - before, k.error ? 0 : 1) << k.name;
    if (k.error) {
      // A decoding error arrives as a bare string, not as an object with a kind and a message.
      EXPECT_EQ(h.answers[0].value, json(*k.error)) << k.name;
    }
  }
}

TEST(Dispatcher, AtOnceAnswersBeforeReturningTaskAnswersFromTheTask) {
  auto table = table_of({
      {"now", AtOnceBody([](const CommandCall&) -> CommandResult { return 1; })},
      {"later", task([](const CommandCall& c) -> CommandResult {
         QUENZAR_ARG(std::string, s, c, "s");
         return s;
       })},
  });
  FakeHost h;
  ASSERT_TRUE(dispatch(table, call("now"), h.host()));
  ASSERT_EQ(h.answers.size(), 1u);
  EXPECT_EQ(h.answers[0].value, json(1));
  // poll() returns how many handlers it ran, so zero proves that the at-once row put nothing on
  // the loop.
  EXPECT_EQ(h.tasks.poll(), 0u);  // nothing was left to run

  FakeHost t;
  ASSERT_TRUE(dispatch(table, call("later", {{"s", "x"}}), t.host()));
  // Nothing has driven the loop yet, so an answer at this point would mean the body ran inside
  // dispatch.
  EXPECT_TRUE(t.answers.empty());
  t.run_tasks();
  ASSERT_EQ(t.answers.size(), 1u);
  EXPECT_EQ(t.answers[0].value, json("x"));

  // A task reads its arguments itself: a bad one is answered from the task, once.
  FakeHost bad;
  // Still true with a bad argument: the name was found, and the fault shows only once the task
  // runs.
  ASSERT_TRUE(dispatch(table, call("later", {{"s", 2}}), bad.host()));
  EXPECT_TRUE(bad.answers.empty());
  bad.run_tasks();
  ASSERT_EQ(bad.answers.size(), 1u);
  EXPECT_FALSE(bad.answers[0].ok);
}

TEST(Dispatcher, ErrorFormsAndOneAnswerWhenABodyThrows) {
  auto table = table_of({
      {"err", AtOnceBody([](const CommandCall&) -> CommandResult {
         // The quotes in the message check that the text comes through unchanged as a JSON value.
         return CommandError{CommandErrorKind::Io, "disk \"x\""};
       })},
      {"plain", task([](const CommandCall&) -> CommandResult { return PlainRejection{"no overlay"}; })},
      {"throws", task([](const CommandCall&) -> CommandResult { throw std::runtime_error("boom"); })},
  });
  struct Case {
    const char* name;
    json want;
  } cases[] = {
      {"err", json{{"kind", "io"}, {"message", "disk \"x\""}}},
      {"plain", json("no overlay")},
      {"throws", json{{"kind", "unknown"}, {"message", "boom"}}},
  };
  for (const auto& k : cases) {
    FakeHost h;
    ASSERT_TRUE(dispatch(table, call(k.name), h.host()));
    // The at-once row has already answered here; running the loop for it as well lets the count
    // below catch a second answer.
    h.run_tasks();
    ASSERT_EQ(h.answers.size(), 1u) << k.name;
    EXPECT_FALSE(h.answers[0].ok) << k.name;
    EXPECT_EQ(h.answers[0].value, k.want) << k.name;
  }
}

TEST(ShellCommandRows, ConstantAnswersAndArguments) {
  const json labels = {{"openAssistant", "a"}, {"settings", "s"}, {"checkForUpdates", "c"}, {"quit", "q"}};
  // Each bad set differs from the good one in a single key, so the error has to name `quit` and no
  // other label.
  json no_quit = labels;
  no_quit.erase("quit");
  json number_quit = labels;
  number_quit["quit"] = 1;
  struct Case {
    const char* name;
    json args;
    // The calling window's label. The empty one stands for a call without a window, which
    // `set_content_protection` refuses.
    std::string window;
    bool ok;
    json value;
  } cases[] = {
      {"get_bundle_writable_status", json::object(), "main", true, true},
      {"request_accessibility_permission", json::object(), "main", true, true},
      {"capture_screen_text", json::object(), "main", true,
       "Native OCR not yet implemented \u2014 use daemon screenshot path"},
      {"set_content_protection", json::object(), "hud", true, nullptr},
      {"set_content_protection", json::object(), "", false, "command `set_content_protection` needs a calling window"},
      {"set_menubar_menu_labels", labels, "main", true, nullptr},
      {"set_menubar_menu_labels", no_quit, "main", false, "command set_menubar_menu_labels: argument quit is missing"},
      {"set_menubar_menu_labels", number_quit, "main", false,
       "command set_menubar_menu_labels: argument quit must be a string"},
  };
  for (const auto& k : cases) {
    FakeHost h;
    ASSERT_TRUE(dispatch(program_command_table(), call(k.name, k.args, k.window), h.host())) << k.name;
    // The loop is never run in this test, so a row turned into a task would fail here with no
    // answers.
    ASSERT_EQ(h.answers.size(), 1u) << k.name << " runs at once";
    EXPECT_EQ(h.answers[0].ok, k.ok) << k.name;
    EXPECT_EQ(h.answers[0].value, k.value) << k.name;
  }
}

TEST(CommandTable, IsTheModulesRowsAndRefusesANameGivenTwice) {
  auto row = [](std::string_view name) {
    return CommandRow{name, AtOnceBody([](const CommandCall&) -> CommandResult { return 1; })};
  };
  auto module = [](std::string_view name, std::vector<CommandRow> rows) {
    Module m;
    m.name = name;
    m.commands = std::move(rows);
    return m;
  };
  Module a = module("alpha", {row("one"), row("two")});
  Module b = module("beta", {row("three")});
  // Repeats a name from `alpha` with `beta` in between, so the clash has to be found across the
  // whole list and not just between neighbours.
  Module c = module("gamma", {row("two")});

  auto ok = CommandTable::assemble({a, b});
  ASSERT_TRUE(ok.ok());
  std::vector<std::string_view> names;
  for (const auto& r : ok->rows()) names.push_back(r.name);
  // Rows keep the order of the module list and, within a module, the order of its own rows.
  EXPECT_EQ(names, (std::vector<std::string_view>{"one", "two", "three"}));
  EXPECT_NE(ok->find("three"), nullptr);
  // The lookup is case-sensitive, and a name that is not there gives a null pointer.
  EXPECT_EQ(ok->find("Three"), nullptr);

  auto twice = CommandTable::assemble({a, b, c});
  ASSERT_FALSE(twice.ok());
  // The message names the command, then the module that had it first, then the one that repeats
  // it.
  EXPECT_EQ(twice.error(), "command `two` is given by both module `alpha` and module `gamma`");

  // The program's own modules assemble without a clash.
  EXPECT_NO_THROW(program_command_table());
}
