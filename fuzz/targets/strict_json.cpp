// The strict JSON parser under every text: it never throws, it refuses a leading byte-order mark
// (which the plain parser skips) by saying so, it refuses exactly what an independent duplicate
// check over the library's SAX events refuses (same key named), every other refusal is a text the
// plain parser rejects too, and what it accepts is the plain parser's value, which writes out and
// reads back unchanged (for values no deeper than outside text may nest).
#include "fuzz/check.hpp"
#include "platform/base/strict_json.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using quenzar::base::DuplicateKeys;

// The first key given twice within one object, the objects in scope being all of them or only
// those not nested in another object. Arrays do not count as objects.
struct FirstDuplicate : nlohmann::json_sax<json> {
  DuplicateKeys scope;
  std::vector<std::optional<std::set<std::string>>> open;  // nullopt: an array
  std::size_t objects = 0;
  std::optional<std::string> found;

  explicit FirstDuplicate(DuplicateKeys s) : scope(s) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open.emplace_back(std::set<std::string>());
    ++objects;
    return true;
  }
  bool key(string_t& k) override {
    const bool checked = scope == DuplicateKeys::Everywhere || objects == 1;
    if (checked && !found && !open.back()->insert(k).second) found = k;
    return true;
  }
  bool end_object() override {
    open.pop_back();
    --objects;
    return true;
  }
  bool start_array(std::size_t) override {
    open.emplace_back(std::nullopt);
    return true;
  }
  bool end_array() override {
    open.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void check(std::string_view text, DuplicateKeys scope) {
  const auto strict = quenzar::base::parse_json_rejecting_duplicates(text, scope);
  if (text.starts_with("\xEF\xBB\xBF")) {
    FUZZ_CHECK(!strict.value && strict.error == "the text begins with a byte-order mark",
               "a text that begins with a byte-order mark must be refused for it; got: {}",
               strict.value ? "accepted" : strict.error);
    return;
  }
  FirstDuplicate reference(scope);
  json::sax_parse(text.begin(), text.end(), &reference, nlohmann::detail::input_format_t::json, false);
  const bool plain_accepts = json::accept(text.begin(), text.end());

  if (reference.found) {
    FUZZ_CHECK(!strict.value && strict.error == "duplicate field `" + *reference.found + "`",
               "a repeated key `{}` must be refused by name; got: {}", *reference.found,
               strict.value ? "accepted" : strict.error);
    return;
  }
  if (!plain_accepts) {
    FUZZ_CHECK(!strict.value && !strict.error.empty(), "text the plain parser rejects was accepted");
    return;
  }
  FUZZ_CHECK(strict.value.has_value(), "well-formed text without repeated keys was refused: {}", strict.error);
  // The library compares and writes values out recursively: beyond the nesting every reader of
  // outside text refuses (a call's body, a store's file), that would exhaust the stack, here as
  // there. What is that deep is only parsed.
  if (quenzar::base::json_text_nesting(text) > quenzar::base::kMaxJsonNesting) return;
  const json plain = json::parse(text.begin(), text.end());
  FUZZ_CHECK(*strict.value == plain, "the strict value differs from the plain parser's");
  const std::string written = strict.value->dump();
  const auto again = quenzar::base::parse_json_rejecting_duplicates(written, scope);
  FUZZ_CHECK(again.value && *again.value == *strict.value, "the written value does not read back: {}", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quenzar::fuzz::as_text(data, size);
  check(text, DuplicateKeys::Everywhere);
  check(text, DuplicateKeys::TopLevelOnly);
  return 0;
}
