// Registering a module's commands as "plugin:<module>|<command>", the strict argument readers,
// answers from the blocking pool, and opening regular files within a size cap.
#include "platform/webview/modules/module_support.hpp"

#include "platform/webview/runtime.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace quenzar::fw::modules {

std::string command_name(std::string_view module, std::string_view command) {
  return fmt::format("plugin:{}|{}", module, command);
}

void register_module(App& app, const Module& module) {
  for (const Command& c : module.commands) {
    // The handler gets a copy of the reply, so the catch below still holds one to reject with when
    // a Failure is thrown. Only Failure is caught here; other exceptions leave the lambda. The
    // lambda keeps a reference to the app, which must outlive the registration.
    app.register_module_command(command_name(module.name, c.name),
                                [&app, handler = c.handler](ModuleInvoke call, Reply reply) {
                                  try {
                                    handler(app, std::move(call), reply);
                                  } catch (const Failure& f) {
                                    reply.reject(json(f.what()));
                                  }
                                });
  }
}

void fail(std::string text) { throw Failure(std::move(text)); }

void unsupported(std::string_view what) { fail(fmt::format("{} has no counterpart on Linux", what)); }

Args::Args(const ModuleInvoke& call) : Args(call.command, call.args) {}

// The command and prefix are copied, but the JSON object is only pointed to, so it must outlive
// this reader and each nested reader made from it.
Args::Args(std::string_view command, const json& object, std::string prefix)
    : command_(command), object_(&object), prefix_(std::move(prefix)) {}

void Args::refuse(std::string_view key, std::string_view problem) const {
  // The prefix puts the parents before the key: "options." and "title" give "options.title". The
  // error's text is unwrapped from its JSON string because Failure carries plain text, which
  // register_module wraps again.
  fail(invalid_argument_error(command_, prefix_ + std::string(key), problem).get<std::string>());
}

const json* Args::optional_value(std::string_view key) const {
  // Arguments that are not an object count as having no keys, so required readers report "is
  // missing" and optional ones return nothing.
  if (!object_->is_object()) return nullptr;
  const auto it = object_->find(key);
  return it == object_->end() || it->is_null() ? nullptr : &*it;
}

bool Args::has(std::string_view key) const { return optional_value(key) != nullptr; }

const json& Args::value(std::string_view key) const {
  const json* v = optional_value(key);
  if (!v) refuse(key, "is missing");
  return *v;
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const json* v = optional_value(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) refuse(key, "must be a string");
  return v->get<std::string>();
}

std::string Args::text(std::string_view key) const {
  auto v = optional_text(key);
  if (!v) refuse(key, "is missing");
  return std::move(*v);
}

std::optional<bool> Args::optional_flag(std::string_view key) const {
  const json* v = optional_value(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) refuse(key, "must be true or false");
  return v->get<bool>();
}

bool Args::flag(std::string_view key) const {
  const auto v = optional_flag(key);
  if (!v) refuse(key, "is missing");
  return *v;
}

std::optional<std::int64_t> Args::optional_integer(std::string_view key, std::int64_t min, std::int64_t max) const {
  const json* v = optional_value(key);
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  const auto out_of_range = [&] { refuse(key, fmt::format("must be between {} and {}", min, max)); };
  if (v->is_number_integer()) {
    // This has to come before the signed read, where a huge unsigned value would wrap:
    // 18446744073709551615 would turn into -1 and could pass a range that admits -1.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(max)) out_of_range();
    n = v->get<std::int64_t>();
  } else if (v->is_number_float()) {
    // The bounds are tested before the cast, since converting a double that does not fit an int64
    // is undefined; NaN fails them too. The round trip then finds fractions: 3.0 comes back as 3.0
    // and passes, while 2.5 becomes 2 and is refused.
    const double d = v->get<double>();
    // Pages send every number as a double; a whole one is an integer.
    if (!(d >= -9.007199254740992e15 && d <= 9.007199254740992e15) ||
        d != static_cast<double>(static_cast<std::int64_t>(d)))
      refuse(key, "must be a whole number");
    n = static_cast<std::int64_t>(d);
  } else {
    refuse(key, "must be a number");
  }
  // Both ends are inclusive, and values that arrived as integers or as doubles are both tested
  // here.
  if (n < min || n > max) out_of_range();
  return n;
}

std::int64_t Args::integer(std::string_view key, std::int64_t min, std::int64_t max) const {
  const auto v = optional_integer(key, min, max);
  if (!v) refuse(key, "is missing");
  return *v;
}

double Args::number(std::string_view key) const {
  const json& v = value(key);
  if (!v.is_number()) refuse(key, "must be a number");
  return v.get<double>();
}

std::optional<Args> Args::optional_object(std::string_view key) const {
  const json* v = optional_value(key);
  if (!v) return std::nullopt;
  if (!v->is_object()) refuse(key, "must be an object");
  // Prefixes add up with depth: an object "size" read inside "options" reports its keys as
  // "options.size.<key>".
  return Args(command_, *v, prefix_ + std::string(key) + ".");
}

Args Args::object(std::string_view key) const {
  auto v = optional_object(key);
  if (!v) refuse(key, "is missing");
  return *v;
}

std::vector<std::string> Args::texts(std::string_view key) const {
  const json& v = value(key);
  if (!v.is_array()) refuse(key, "must be a list of strings");
  std::vector<std::string> out;
  for (const json& item : v) {
    // One element of another type refuses the whole list, and the error names the list's key, not
    // the position. An empty array gives an empty vector.
    if (!item.is_string()) refuse(key, "must be a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::uint32_t rid_arg(const Args& args, std::string_view key) {
  // The range keeps the narrowing cast lossless and refuses 0.
  return static_cast<std::uint32_t>(args.integer(key, 1, std::numeric_limits<std::uint32_t>::max()));
}

void answer_from_pool(App& app, Reply reply, std::function<json()> work) {
  answer_on(app.runtime().blocking_executor(), std::move(reply), std::move(work));
}

void answer_bytes_from_pool(App& app, Reply reply, std::function<std::string()> work) {
  // The work runs later on a pool thread, so whatever it captured must still be valid then.
  boost::asio::post(app.runtime().blocking_executor(), [reply = std::move(reply), work = std::move(work)] {
    try {
      reply.resolve_bytes(work());
    } catch (const std::exception& e) {
      reply.reject(json(e.what()));
    }
  });
}

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  return "something else";
}

[[noreturn]] void not_a_file(std::string_view what, mode_t mode) {
  fail(fmt::format("cannot read {}: it is {}, not a regular file", what, kind_of(mode)));
}

}  // namespace

base::Fd open_regular_file(const std::function<int(int flags)>& open, std::string_view what, std::size_t* size) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
  // terminal from becoming the process's controlling one.
  base::Fd fd(open(O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0 && errno == ENXIO) {  // a socket, or a device without its driver
    {
      // O_PATH gives a descriptor that fstat accepts without opening the file for reading, so the
      // error can name the kind. If this fails too, the original ENXIO is reported.
      base::Fd place(open(O_PATH));
      struct stat st {};
      if (place.fd >= 0 && ::fstat(place.fd, &st) == 0 && !S_ISREG(st.st_mode)) not_a_file(what, st.st_mode);
    }
    // The calls above may have changed errno, so it is set again once they are done.
    errno = ENXIO;
    return fd;
  }
  if (fd.fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) {
    // close may overwrite errno, so fstat's error is kept across it for the caller.
    const int error = errno;
    ::close(fd.release());
    errno = error;
    return fd;
  }
  // The kind is checked on the open descriptor rather than by name, so it describes the very file
  // that will be read.
  if (!S_ISREG(st.st_mode)) not_a_file(what, st.st_mode);
  if (size) *size = static_cast<std::size_t>(st.st_size);
  return fd;
}

std::string read_capped(int fd, std::size_t max, std::string_view what, std::size_t expected) {
  std::string out;
  // The expected size is only a hint, capped by the limit so that a very large file does not cause
  // a large allocation before it is refused.
  out.reserve(std::min(expected, max) + 1);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(fmt::format("cannot read {}: {}", what, std::strerror(errno)));
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    // The bytes actually read are counted, so a file that grew after its size was taken is still
    // stopped. Exactly `max` bytes pass, and the text can overshoot by at most one buffer before
    // this fails.
    if (out.size() > max) fail(fmt::format("{} is larger than {} MiB", what, max / (1024 * 1024)));
  }
}

const ConfinedFile* confined_file(const ModuleInvoke& call, std::string_view pointer) {
  // The result points into the call's own list, so it is valid only while the call lives and its
  // list is unchanged.
  for (const ConfinedFile& file : call.files)
    if (file.pointer == pointer) return &file;
  return nullptr;
}

const ConfinedFile& file_arg(const ModuleInvoke& call, const Args& args, std::string_view key) {
  // A top-level key becomes a pointer with one leading slash: "path" gives "/path".
  std::string pointer = "/";
  pointer += key;
  if (const ConfinedFile* file = confined_file(call, pointer)) return *file;
  // With no confined file found, a value that is present is reported as the wrong kind and an
  // absent or null one as missing. Both calls throw, so the function never ends without a result.
  if (args.has(key)) args.refuse(key, "must be a string");
  args.refuse(key, "is missing");
}

}  // namespace quenzar::fw::modules
