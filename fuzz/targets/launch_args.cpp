// A later launch's command line: any arguments give one answer, and it is the one the rule gives
// read independently: the first exact shortcut argument wins, else the first argument of the
// program's URL scheme is passed on unchanged.
#include "fuzz/check.hpp"

#include "apps/desktop/integration/launch_args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenzar::integration;
  std::vector<std::string> args;
  std::string_view rest = quenzar::fuzz::as_text(data, size);
  while (true) {  // arguments are NUL-separated, as on a real command line
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  const SecondLaunch launch = read_second_launch(args);

  std::optional<std::string> shortcut, link;
  for (const auto& a : args) {
    if (!shortcut && (a == "--global-shortcut=note" || a == "--global-shortcut=record")) shortcut = a.substr(18);
    if (!link && a.size() >= 10 && a.compare(0, 10, "quenzar://") == 0) link = a;
  }
  if (shortcut) {
    const auto* s = std::get_if<ShortcutActivation>(&launch);
    FUZZ_CHECK(s && s->id == *shortcut, "expected the shortcut {}", *shortcut);
  } else {
    const auto* b = std::get_if<BringForward>(&launch);
    FUZZ_CHECK(b && b->deep_link == link, "expected to bring the window forward with {}", link.value_or("no link"));
  }
  return 0;
}
