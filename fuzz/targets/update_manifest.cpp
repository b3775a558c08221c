// The update manifest: any text parses or is refused with a reason, never an exception; a parsed
// manifest's version is its "version" text, its package URL is https, and its signature is the
// signature file the Base64 text holds.
#include "fuzz/check.hpp"

#include "platform/update/http.hpp"
#include "platform/update/manifest.hpp"
#include "platform/update/src/base64.hpp"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenzar::update;
  const auto text = quenzar::fuzz::as_text(data, size);
  const auto manifest = parse_manifest(text, "linux-x86_64");
  if (!manifest.ok()) {
    FUZZ_CHECK(!manifest.error().message().empty(), "a refusal without a reason");
    return 0;
  }
  const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  FUZZ_CHECK(doc.is_object() && doc.contains("version") && doc["version"] == manifest->version.text,
             "the version {:?} is not the manifest's text", manifest->version.text);
  if (manifest->package) {
    FUZZ_CHECK(is_https_url(manifest->package->url), "package URL {:?} is not https", manifest->package->url);
    const auto& entry = doc["platforms"]["linux-x86_64"];
    const auto file = base64_decode(entry["signature"].get<std::string>());
    const auto sig = file ? parse_signature_file(*file) : quenzar::Result<SignatureFile>(fail("not Base64"));
    FUZZ_CHECK(sig.ok() && sig->trusted_comment == manifest->package->signature.trusted_comment &&
                   sig->signature == manifest->package->signature.signature,
               "the package's signature is not the one the manifest holds");
  }
  return 0;
}
