#pragma once
// What every framework module shares: its table of commands, the strict reading of a call's
// arguments, and answering from other threads. A handler answers a failure by throwing Failure
// (argument errors, unknown resources, platform failures); the page's promise rejects with its
// text. Threading: handlers run on the main thread; blocking work goes to the runtime's pool.
#include "platform/base/unique_fd.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/state.hpp"

#include <boost/asio/post.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::fw::modules {

using Handler = void (*)(App& app, ModuleInvoke call, Reply reply);
struct Command {
  std::string_view name;  // within the module: "version"
  Handler handler;
};
struct Module {
  std::string_view name;  // "app", "deep-link"
  std::span<const Command> commands;
};

// "plugin:<module>|<command>".
std::string command_name(std::string_view module, std::string_view command);

// Registers each command's handler; a Failure it throws becomes the call's answer.
void register_module(App& app, const Module& module);

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(std::string text);
// A command with no counterpart on Linux says so instead of doing nothing.
[[noreturn]] void unsupported(std::string_view what);

// Reads one argument object strictly: a missing value or one of the wrong type fails with the
// framework's argument error, naming the key (with its parents: "options.title").
class Args {
 public:
  explicit Args(const ModuleInvoke& call);
  Args(std::string_view command, const json& object, std::string prefix = {});

  bool has(std::string_view key) const;  // present and not null
  const json& value(std::string_view key) const;
  const json* optional_value(std::string_view key) const;  // null when absent or null
  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  std::int64_t integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  std::optional<std::int64_t> optional_integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  double number(std::string_view key) const;
  Args object(std::string_view key) const;
  std::optional<Args> optional_object(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  const json& raw() const { return *object_; }
  std::string_view command() const { return command_; }
  [[noreturn]] void refuse(std::string_view key, std::string_view problem) const;

 private:
  std::string command_;
  const json* object_;
  std::string prefix_;
};

// A resource number argument ("rid" unless named otherwise).
std::uint32_t rid_arg(const Args& args, std::string_view key = "rid");

// Runs `work` on `executor` and answers with its value, or with its Failure (or other error).
template <class Executor>
void answer_on(const Executor& executor, Reply reply, std::function<json()> work) {
  boost::asio::post(executor, [reply = std::move(reply), work = std::move(work)] {
    try {
      reply.resolve(work());
    } catch (const std::exception& e) {
      reply.reject(json(e.what()));
    }
  });
}
// The same on the runtime's blocking pool.
void answer_from_pool(App& app, Reply reply, std::function<json()> work);
// The same for raw bytes (Reply::resolve_bytes).
void answer_bytes_from_pool(App& app, Reply reply, std::function<std::string()> work);

// A module's state in the registry, or a Failure saying the module is not registered.
template <class T>
std::shared_ptr<T> module_state(App& app, std::string_view module) {
  auto state = app.state().try_get<T>();
  if (!state) fail("the " + std::string(module) + " module is not registered");
  return state;
}

// A file opened for reading without waiting, and only a regular one: a FIFO would hold a thread of
// the blocking pool until some writer came, and a device can give bytes without end or wait on its
// hardware. `open(flags)` opens the file (beneath its folder); it is given O_RDONLY | O_NONBLOCK |
// O_NOCTTY, and O_PATH to tell what a socket is, which cannot be opened. What is not a regular file
// is a Failure ("cannot read <what>: it is a FIFO, not a regular file"); a failed open answers an
// Fd of -1 with errno set. `size` gets the file's size.
base::Fd open_regular_file(const std::function<int(int flags)>& open, std::string_view what,
                           std::size_t* size = nullptr);

// Everything `fd` gives, up to `max` bytes; `what` names the file in the Failures (a read error,
// more than `max` bytes). `expected`: the size the file had, so that its bytes are held in one
// allocation.
std::string read_capped(int fd, std::size_t max, std::string_view what, std::size_t expected = 0);

// The file argument at `pointer` as the framework confined it before the handler ran, or nullptr.
const ConfinedFile* confined_file(const ModuleInvoke& call, std::string_view pointer);
// The confined file argument `key` (a top-level argument); when there is none, fails with the
// argument error: missing, or (a value of another kind) not a file name.
const ConfinedFile& file_arg(const ModuleInvoke& call, const Args& args, std::string_view key);

}  // namespace quenzar::fw::modules
