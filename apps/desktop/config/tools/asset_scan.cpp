// The generator's scan of the front-end directory: every file read, Brotli-compressed and, for
// scripts, hashed with SHA-256 for the content-security policy; sorted by path.
#include "apps/desktop/config/tools/asset_table_gen.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace quenzar::config::gen {
namespace fs = std::filesystem;

std::variant<std::string, GenError> brotli_compress(const std::string& bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(16);  // only for absurd sizes; the encoder then fails cleanly
  // Passed in as the capacity of the buffer and changed by the encoder to the number of bytes
  // written, which is why out is cut to it afterwards.
  std::size_t size = out.size();
  const int ok = BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                       reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                       reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok) return GenError{"brotli compression failed"};
  out.resize(size);
  return out;
}

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, EVP_sha256(), nullptr);
  // Base64 needs 4 characters for each started group of 3 bytes: 32 digest bytes give 4 * 11 = 44.
  // The extra byte takes the terminating NUL that EVP_EncodeBlock writes but doesn't count, and
  // the resize drops it.
  std::string b64(4 * ((digest_len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(digest_len));
  b64.resize(static_cast<std::size_t>(n));
  return b64;
}

namespace {

std::variant<std::string, GenError> read_file(const fs::path& file) {
  // Binary mode keeps the bytes unchanged, which the script hash depends on. An empty file is not
  // an error and gives an empty string.
  std::ifstream in(file, std::ios::binary);
  if (!in) return GenError{"cannot read " + file.string()};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return GenError{"cannot read " + file.string()};
  return bytes;
}

}  // namespace

std::variant<std::vector<ScannedFile>, GenError> scan_directory(const fs::path& dir, int quality) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // The system's reason is added when there is one; a path that is a plain file gets the
    // sentence alone.
    return GenError{"front-end directory " + dir.string() + " is not a readable directory" +
                    (ec ? ": " + ec.message() : std::string())};
  }
  std::vector<fs::path> found;
  fs::recursive_directory_iterator it(dir, ec);
  if (ec) return GenError{"cannot read front-end directory " + dir.string() + ": " + ec.message()};
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return GenError{"cannot read front-end directory " + dir.string() + ": " + ec.message()};
    if (it->is_regular_file(ec)) found.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // finished and the error shows up here. Without this check a partly read tree would be embedded
  // as complete.
  if (ec) return GenError{"cannot read front-end directory " + dir.string() + ": " + ec.message()};
  if (found.empty()) return GenError{"front-end directory " + dir.string() + " holds no files"};

  std::vector<ScannedFile> files;
  files.reserve(found.size());
  for (const fs::path& file : found) {
    auto bytes = read_file(file);
    if (auto* err = std::get_if<GenError>(&bytes)) return *err;
    const std::string& content = std::get<std::string>(bytes);
    ScannedFile out;
    // The path is relative to the scanned root, with forward slashes on every platform: for the
    // root "web", the file "web/js/a.js" becomes "/js/a.js".
    out.path = "/" + file.lexically_relative(dir).generic_string();
    auto stored = brotli_compress(content, quality);
    if (auto* err = std::get_if<GenError>(&stored)) return GenError{err->message + " for " + file.string()};
    out.stored = std::move(std::get<std::string>(stored));
    // Hashed from the original content, not the compressed bytes, since a browser checks the
    // decoded script. The single quotes belong to the policy syntax. Files with another extension
    // keep an empty hash.
    if (file.extension() == ".js") out.script_hash = "'sha256-" + sha256_base64(content) + "'";
    files.push_back(std::move(out));
  }
  // Directory iteration has no defined order, so sorting is what makes the same files give the
  // same sequence in the result.
  std::sort(files.begin(), files.end(), [](const ScannedFile& a, const ScannedFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace quenzar::config::gen
