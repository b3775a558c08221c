// Parses the update manifest for the running platform: version, notes, publication date, and the
// platform's package URL and Minisign signature.
#include "platform/update/manifest.hpp"

#include "platform/update/src/base64.hpp"
#include "platform/update/http.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quenzar::update {

namespace {

using json = nlohmann::json;

// A missing key and an explicit null both give an empty optional. A value of another type is an
// error, which parse_manifest returns for the whole manifest.
Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(fmt::format("the manifest's \"{}\" is not text", key));
  return std::optional<std::string>(it->get<std::string>());
}

Result<PlatformPackage> parse_package(const json& entry, std::string_view platform) {
  if (!entry.is_object()) return fail(fmt::format("the manifest's entry for {} is not an object", platform));
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string())
    return fail(fmt::format("the manifest's entry for {} has no \"url\" text", platform));
  // Refusing the URL here makes a bad manifest fail while it is read, before a download is tried.
  if (!is_https_url(url->get<std::string>()))
    return fail(fmt::format("the manifest's package URL for {} is not an https URL", platform));
  auto sig = entry.find("signature");
  if (sig == entry.end() || !sig->is_string())
    return fail(fmt::format("the manifest's entry for {} has no \"signature\" text", platform));
  // There are two layers of Base64. This one wraps the whole signature file; parse_signature_file
  // then decodes the signature lines inside it. The decoder is strict, so a line break within the
  // JSON text is refused.
  auto file = base64_decode(sig->get<std::string>());
  if (!file) return fail(fmt::format("the manifest's signature for {} is not Base64 text", platform));
  auto signature = parse_signature_file(*file);
  if (!signature.ok())
    return fail(fmt::format("the manifest's signature for {}: {}", platform, signature.error().message()));
  return PlatformPackage{url->get<std::string>(), std::move(signature).value()};
}

}  // namespace

// The choice is made at compile time, so a 32-bit build names its own 32-bit package even when it
// runs on a 64-bit kernel. A new architecture must be added here before it builds.
std::string_view current_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
#error "name this architecture's platform key"
#endif
}

Result<Manifest> parse_manifest(std::string_view text, std::string_view platform) {
  // With exceptions off, malformed text yields a discarded value, which is tested before anything
  // else is asked of the document.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("the update manifest is not JSON");
  if (!doc.is_object()) return fail("the update manifest is not a JSON object");

  Manifest m;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return fail("the update manifest has no \"version\" text");
  auto parsed = parse_version(version->get<std::string>());
  if (!parsed)
    return fail(fmt::format("the update manifest's version \"{}\" is not a version (major.minor.patch)",
                            version->get<std::string>()));
  m.version = std::move(*parsed);

  // notes and pub_date are kept as plain text; the date's form is not checked here.
  auto notes = optional_text(doc, "notes");
  if (!notes.ok()) return notes.error();
  m.notes = std::move(notes).value();
  auto date = optional_text(doc, "pub_date");
  if (!date.ok()) return date.error();
  m.pub_date = std::move(date).value();

  auto platforms = doc.find("platforms");
  // The object itself is required, but it may be empty.
  if (platforms == doc.end() || !platforms->is_object()) return fail("the update manifest has no \"platforms\" object");
  auto entry = platforms->find(std::string(platform));
  // No entry for this platform is not an error: the manifest is returned with its version and an
  // empty `package`, so callers must test for it. An entry that exists but is malformed fails the
  // whole manifest, while entries for other platforms are not looked at.
  if (entry != platforms->end()) {
    auto package = parse_package(*entry, platform);
    if (!package.ok()) return package.error();
    m.package = std::move(package).value();
  }
  return m;
}

}  // namespace quenzar::update
