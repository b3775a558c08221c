// make_bench_fixture <dir>: writes a front-end directory shaped like a production build, with
// one large (~1.5 MB) minified-looking script whose compression ratio resembles real bundles.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Generates a small fake front end: a page, two scripts and a padded stylesheet. Every random
// choice comes from a generator with a fixed seed, so one build writes the same bytes on each run
// and timings stay comparable. big_script strings together statements made of random identifiers
// and words from a short list, and main writes the results, reporting failure through the exit
// code.
struct Rng {
  // The state must not start at zero: shifts and xors of zero give zero for ever.
  std::uint64_t s = 0x9e3779b97f4a7c15ULL;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // Returns bits 11 to 42 of the state; the cast drops the rest.
    return static_cast<std::uint32_t>(s >> 11);
  }
  // Gives 0 to n - 1; n must not be 0.
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

const char* const kWords[] = {
    "meeting", "transcript", "speaker",  "audio",     "device",  "session", "summary",  "capture", "relay",  "window",
    "overlay", "shortcut",   "status",   "error",     "config",  "render",  "state",    "props",   "value",  "update",
    "effect",  "context",    "children", "className", "onClick", "useMemo", "useState", "return",  "default"};

std::string ident(Rng& r) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_$";
  // 54 is 26 + 26 letters plus _ and $, which leaves out the terminating zero. Change it together
  // with the alphabet.
  std::string id(1, alphabet[r.below(54)]);
  // Two names in three get a second character, and one in four a number from 0 to 99. Digits come
  // only at the end, so a name never starts with one.
  if (r.below(3)) id += alphabet[r.below(54)];
  if (r.below(4) == 0) id += std::to_string(r.below(100));
  return id;
}

std::string word(Rng& r) { return kWords[r.below(sizeof kWords / sizeof kWords[0])]; }

std::string big_script(std::size_t target) {
  // Each call starts from the same seed, so the shorter vendor.js repeats the beginning of the
  // large script, up to its closing newline.
  Rng r;
  std::string out = "import{r as e,j as t}from\"./vendor.js\";";
  // Size is checked between statements, so the last one is always whole and the result runs
  // slightly past the target.
  while (out.size() < target) {
    const std::string f = ident(r), a = ident(r), b = ident(r);
    switch (r.below(5)) {
      case 0:
        out += "function " + f + "(" + a + "," + b + "){return " + a + "." + word(r) + "(" + b + "=>" + b + "." +
               word(r) + "*" + std::to_string(r.below(4096)) + "+" + a + ".length)}";
        break;
      case 1:
        out += "const " + f + "=t.jsx(\"div\",{className:\"" + word(r) + "-" + word(r) + " " + word(r) +
               "\",children:" + a + "." + word(r) + "});";
        break;
      case 2:
        out += "var " + f + "={" + word(r) + ":\"" + word(r) + " " + word(r) + " " + std::to_string(r.next()) + "\"," +
               word(r) + ":" + std::to_string(r.below(100000)) + "};";
        break;
      case 3:
        out += "if(" + a + "&&" + a + "." + word(r) + "!==void 0)" + b + "(" + a + "." + word(r) + ",\"" + word(r) +
               "\");";
        break;
      default:
        out += "e.useEffect(()=>{" + a + "(" + std::to_string(r.below(1000)) + ")},[" + b + "]);";
        break;
    }
  }
  return out + "\n";
}

bool write(const std::filesystem::path& p, const std::string& bytes) {
  // If the file can't be opened the stream is already failed, the insertion does nothing and the
  // result is false. The parent directory has to exist.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_bench_fixture <dir>\n");
    return 1;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  // A directory that already exists is no error here, so the tool can be run again over its old
  // output.
  std::filesystem::create_directories(dir / "assets", ec);
  // The && chain stops at the first failure and leaves earlier files in place. The large script's
  // name also appears in index.html and in the look-up benchmark's kPath, so rename all three
  // together.
  const bool ok = !ec &&
                  write(dir / "index.html",
                        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>bench</title>"
                        "<script type=\"module\" src=\"/assets/index-Bx81_kq2.js\"></script></head>"
                        "<body><div id=\"root\"></div></body></html>\n") &&
                  write(dir / "assets" / "index-Bx81_kq2.js", big_script(1'528'687)) &&
                  write(dir / "assets" / "vendor.js", big_script(60'000)) &&
                  write(dir / "assets" / "index-Cc90aa1z.css", std::string(20'000, ' ') + "body{margin:0}\n");
  if (!ok) {
    std::fprintf(stderr, "make_bench_fixture: cannot write %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
