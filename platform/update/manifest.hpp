#pragma once
// The update manifest that the endpoints serve (format in README.md beside this library): the
// offered version and, per platform, the package URL and its Minisign signature.
// Errors: a manifest that is not that form answers Result with the reason. Threading: pure.
#include "platform/update/minisign.hpp"
#include "platform/update/result.hpp"
#include "platform/update/version.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quenzar::update {

struct PlatformPackage {
  std::string url;          // https
  SignatureFile signature;  // from the Base64 of the whole signature file
};

struct Manifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<PlatformPackage> package;  // this platform's entry, when the manifest has one
};

// The key of this build's platform in "platforms": "linux-x86_64", "linux-aarch64", ...
std::string_view current_platform();

// Reads the manifest text; only the entry of `platform` is read from "platforms".
Result<Manifest> parse_manifest(std::string_view text, std::string_view platform);

}  // namespace quenzar::update
