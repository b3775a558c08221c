// The daemon's runtime environment file, which anyone who can write the data folder may edit.
// Checked: any text gives pairs without a fault; text that is not UTF-8 gives none; every pair is
// UTF-8 with a non-empty key, and no NUL or line break in key or value, no "=" in the key; and the
// pairs written back as "export KEY="VALUE"" lines read as the same pairs.
#include "fuzz/check.hpp"

#include "apps/desktop/daemon/runtime_env.hpp"
#include "platform/base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenzar;
  const auto text = fuzz::as_text(data, size);
  const auto env = daemon::parse_runtime_env(text);
  if (!base::is_valid_utf8(text)) FUZZ_CHECK(env.empty(), "{} pairs from text that is not UTF-8", env.size());
  std::string written;
  for (const auto& [key, value] : env) {
    FUZZ_CHECK(!key.empty() && base::is_valid_utf8(key) && base::is_valid_utf8(value), "pair {:?}={:?}", key, value);
    FUZZ_CHECK(key.find_first_of(std::string_view("=\n\0", 3)) == std::string::npos, "key {:?}", key);
    FUZZ_CHECK(value.find_first_of(std::string_view("\n\0", 2)) == std::string::npos, "value {:?}", value);
    written += "export " + key + "=\"" + value + "\"\n";
  }
  const auto again = daemon::parse_runtime_env(written);
  FUZZ_CHECK(again == env, "{} pairs written back read as {} pairs:\n{}", env.size(), again.size(), written);
  return 0;
}
