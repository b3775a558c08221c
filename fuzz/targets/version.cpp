// Release versions of the update manifest: any text parses or not without an exception; a parsed
// version keeps its text and reads back the same; the order is a total order (reflexive,
// antisymmetric, transitive over any three versions); build parts never change it; and a release
// comes after its own pre-releases.
#include "fuzz/check.hpp"

#include "platform/update/version.hpp"

namespace {

using namespace quenzar::update;

std::strong_ordering flip(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto f = quenzar::fuzz::fields(quenzar::fuzz::as_text(data, size), 3);
  std::vector<Version> parsed;
  for (const auto text : f) {
    const auto v = parse_version(text);
    if (!v) continue;
    FUZZ_CHECK(v->text == text, "the version kept {:?} of {:?}", v->text, std::string(text));
    const auto again = parse_version(v->text);
    FUZZ_CHECK(again && compare_versions(*again, *v) == 0, "{:?} does not read back equal", v->text);
    FUZZ_CHECK(compare_versions(*v, *v) == 0, "{:?} is not equal to itself", v->text);
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
      const auto without_build = parse_version(text.substr(0, plus));
      FUZZ_CHECK(without_build && compare_versions(*without_build, *v) == 0, "the build part of {:?} counted",
                 std::string(text));
    }
    if (!v->pre_release.empty()) {
      Version release = *v;
      release.pre_release.clear();
      FUZZ_CHECK(compare_versions(*v, release) < 0, "pre-release {:?} is not before its release", v->text);
    }
    parsed.push_back(std::move(*v));
  }
  for (const auto& a : parsed)
    for (const auto& b : parsed) {
      FUZZ_CHECK(compare_versions(a, b) == flip(compare_versions(b, a)), "{:?} and {:?} compare both ways alike",
                 a.text, b.text);
      FUZZ_CHECK(accept_newer(a, b) == (compare_versions(a, b) > 0) &&
                     accept_same_or_newer(a, b) == (compare_versions(a, b) >= 0),
                 "the acceptance rules disagree with the order for {:?} and {:?}", a.text, b.text);
      for (const auto& c : parsed)
        if (compare_versions(a, b) <= 0 && compare_versions(b, c) <= 0)
          FUZZ_CHECK(compare_versions(a, c) <= 0, "{:?} <= {:?} <= {:?} but not {:?} <= {:?}", a.text, b.text, c.text,
                     a.text, c.text);
    }
  return 0;
}
