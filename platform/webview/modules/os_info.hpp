#pragma once
// What the OS-information module reads from the system, as pure conversions: the BCP 47 tag of
// a POSIX locale, the version in an os-release file, the architecture's common name.
// Threading: pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::fw::modules {

// "en_US.UTF-8" -> "en-US", "de_DE@euro" -> "de-DE", "fr" -> "fr"; "C", "POSIX" and texts that
// are no locale name give nothing.
std::optional<std::string> locale_tag(std::string_view posix_locale);
// The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty, as a tag.
std::optional<std::string> environment_locale();
// VERSION_ID of an os-release text, unquoted.
std::optional<std::string> os_release_version(std::string_view text);
// "x86_64", "aarch64", "arm", "x86", "riscv64", ... from uname's machine name.
std::string arch_name(std::string_view machine);

}  // namespace quenzar::fw::modules
