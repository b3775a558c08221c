#pragma once
// Build-time generator of the embedded web-interface table.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace quenzar::config::gen {

struct ScannedFile {
  std::string path;         // "/" + the path relative to the scanned directory, with "/" separators
  std::string stored;       // Brotli stream of the file's bytes
  std::string script_hash;  // "'sha256-<base64>'" for .js files, else empty
};

struct GenError {
  std::string message;
};

// Walks `dir` recursively; every regular file, sorted by path, compressed and (for scripts) hashed.
std::variant<std::vector<ScannedFile>, GenError> scan_directory(const std::filesystem::path& dir, int quality);

std::variant<std::string, GenError> brotli_compress(const std::string& bytes, int quality);
std::string sha256_base64(const std::string& bytes);

// C++ source defining `const WebAssetTable& <function_name>()` in namespace quenzar::config.
std::variant<std::string, GenError> emit_table_source(const std::vector<ScannedFile>& files,
                                                      const std::string& function_name);

}  // namespace quenzar::config::gen
