// asset_table_gen <front-end dir> <output .cpp> <function name> [--quality N]
// Embeds every file of the front-end directory as constant data. The output is written to a
// temporary file and renamed, so a failed run never leaves a half-written source behind.
#include "apps/desktop/config/tools/asset_table_gen.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace gen = quenzar::config::gen;
namespace fs = std::filesystem;

namespace {

// Returns the exit status, so main can report and leave in a single statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "asset_table_gen: %s\n", message.c_str());
  return 1;
}

// The name goes into the generated source as a function name. "my_table" passes; "a-b", "1st" and
// an empty name do not.
bool valid_identifier(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // argc includes the program name: 4 without the option, 6 with --quality and its value.
  if (argc != 4 && argc != 6) {
    return fail("usage: asset_table_gen <front-end dir> <output .cpp> <function name> [--quality 0-11]");
  }
  const fs::path dir = argv[1];
  const fs::path output = argv[2];
  const std::string function_name = argv[3];
  int quality = 11;
  if (argc == 6) {
    char* end = nullptr;
    const long q = std::strtol(argv[5], &end, 10);
    // end shows where parsing stopped, so "5x" is refused for its trailing text. A number too
    // large for long is clamped to the largest long and fails the range test.
    if (std::string(argv[4]) != "--quality" || *end != '\0' || q < 0 || q > 11) {
      return fail("--quality takes a number from 0 to 11");
    }
    quality = static_cast<int>(q);
  }
  if (!valid_identifier(function_name)) return fail("function name \"" + function_name + "\" is not an identifier");

  // Scanning and generating finish in memory before anything is written, so their failures leave
  // the previous output untouched.
  auto scanned = gen::scan_directory(dir, quality);
  if (auto* err = std::get_if<gen::GenError>(&scanned)) return fail(err->message);
  auto source = gen::emit_table_source(std::get<std::vector<gen::ScannedFile>>(scanned), function_name);
  if (auto* err = std::get_if<gen::GenError>(&source)) return fail(err->message);

  // Placed beside the output so that the rename stays within one file system.
  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << std::get<std::string>(source);
    // Closing flushes the buffer, so a full disk shows in the check below. A missing output
    // directory fails at opening and is caught there too.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return fail("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  // On POSIX systems this replaces an existing file in one step, so a reader sees either the old
  // source or the new one.
  fs::rename(tmp, output, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail("cannot write " + output.string());
  }
  return 0;
}
