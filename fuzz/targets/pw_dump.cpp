// The output of `pw-dump --monitor`: the event-by-event reader against the rules applied to each
// whole array parsed as a document. After every array the reader reports, its set of screen-cast
// nodes is the one the documents give, and both stop at the same value (the end, a malformed
// value, a value that is not an array, nesting deeper than the limit).
#include "fuzz/check.hpp"
#include "fuzz/json_depth.hpp"

#include "apps/desktop/detection/pw_dump_reader.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include <vector>

namespace {

using json = nlohmann::json;
using namespace quenzar::detection;

const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_screen_cast(const json& props) {
  const json* cls = member(props, "media.class");
  const json* name = member(props, "node.name");
  if (!cls || !name || !cls->is_string() || !name->is_string() || *cls != "Stream/Output/Video") return false;
  const auto& n = name->get_ref<const std::string&>();
  return n == "meta-screen-cast-src" || n.starts_with("kwin-screencast-");
}

void apply(const json& element, std::set<std::uint64_t>& watched) {
  if (!element.is_object()) return;
  const json* id = member(element, "id");
  if (!id || !id->is_number_unsigned()) return;
  const json* type = member(element, "type");
  const json* info = member(element, "info");
  if (type && type->is_string()) {
    if (*type != "PipeWire:Interface:Node" || !info || !info->is_object()) return;
    const json* props = member(*info, "props");
    if (!props || !props->is_object()) return;
    if (is_screen_cast(*props))
      watched.insert(id->get<std::uint64_t>());
    else
      watched.erase(id->get<std::uint64_t>());
  } else if (info && info->is_null()) {
    watched.erase(id->get<std::uint64_t>());
  }
}

// The sets after each whole array, read as documents one after the other.
std::vector<std::set<std::uint64_t>> by_documents(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::set<std::uint64_t>> out;
  std::set<std::uint64_t> watched;
  for (;;) {
    json doc;
    try {
      in >> doc;
    } catch (const json::exception&) {
      return out;
    }
    if (!doc.is_array() || quenzar::fuzz::json_depth(doc) > kPwDumpMaxDepth) return out;
    for (const auto& element : doc) apply(element, watched);
    out.push_back(watched);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(quenzar::fuzz::as_text(data, size));
  std::istringstream in(text);
  std::set<std::uint64_t> watched;
  std::vector<std::set<std::uint64_t>> seen;
  const std::size_t arrays = read_pw_dump(in, watched, [&] { seen.push_back(watched); });
  FUZZ_CHECK(arrays == seen.size(), "{} arrays counted, {} reported", arrays, seen.size());
  const auto expected = by_documents(text);
  FUZZ_CHECK(seen.size() == expected.size(), "the reader took {} arrays, the documents are {}", seen.size(),
             expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i)
    FUZZ_CHECK(seen[i] == expected[i], "after array {} the reader holds {} nodes, the documents give {}", i,
               seen[i].size(), expected[i].size());
  return 0;
}
