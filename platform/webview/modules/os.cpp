// The OS-information module.
//   platform, os_type -> "linux"      family -> "unix"      exe_extension -> ""
//   arch -> "x86_64", "aarch64", ... (uname)
//   version -> VERSION_ID of os-release (the distribution's version), else the kernel release
//   locale -> the BCP 47 tag of the messages locale (LC_ALL, LC_MESSAGES, LANG), or null
#include "platform/webview/modules/module_support.hpp"
#include "platform/webview/modules/os_info.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace quenzar::fw::modules {

namespace {

void constant(Reply& reply, const char* value) { reply.resolve(value); }
void platform(App&, ModuleInvoke, Reply reply) { constant(reply, "linux"); }
void os_type(App&, ModuleInvoke, Reply reply) { constant(reply, "linux"); }
void family(App&, ModuleInvoke, Reply reply) { constant(reply, "unix"); }
void exe_extension(App&, ModuleInvoke, Reply reply) { constant(reply, ""); }

void arch(App&, ModuleInvoke, Reply reply) {
  utsname u{};
  if (::uname(&u) != 0) fail("the system does not name its machine");
  reply.resolve(arch_name(u.machine));
}

json system_version() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    if (auto v = os_release_version(text.str())) return *v;
  }
  utsname u{};
  if (::uname(&u) != 0) fail("the system does not tell its version");
  return u.release;
}

void version(App& app, ModuleInvoke, Reply reply) { answer_from_pool(app, reply, system_version); }

void locale(App&, ModuleInvoke, Reply reply) {
  const auto tag = environment_locale();
  reply.resolve(tag ? json(*tag) : json(nullptr));
}

constexpr Command kCommands[] = {
    {"arch", arch},       {"exe_extension", exe_extension}, {"family", family},   {"locale", locale},
    {"os_type", os_type}, {"platform", platform},           {"version", version},
};

}  // namespace

extern const Module kOsModule{"os", kCommands};

}  // namespace quenzar::fw::modules
