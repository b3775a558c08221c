/*
 * Parses JSON text into a document and stops at a key repeated within one object. The library's
 * SAX parser reports each token to a handler, which puts the value into the innermost open
 * container, or makes it the root when none is open. Opening an object or array pushes a level on
 * a stack and closing it pops that level. A callback that returns false ends the parse, and the
 * entry function turns what the handler recorded into an error.
 */
#include "strict_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace quenzar::audio {

namespace {

using json = nlohmann::json;

// Builds the document like the library's own DOM parser, remembering each open object's keys.
class StrictSax {
 public:
  json root;
  std::string duplicate;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json(std::move(v))); }
  bool start_object(std::size_t) {
    json* j = put_container(json::object());
    stack_.push_back({j, {}, {}});
    return true;
  }
  bool key(std::string& k) {
    auto& top = stack_.back();
    // Keys are kept per level: {"a":{"a":1}} passes, while {"a":1,"a":2} stops at the second "a".
    if (!top.keys.insert(k).second) {
      duplicate = k;
      return false;
    }
    top.pending_key = k;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* j = put_container(json::array());
    stack_.push_back({j, {}, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
    error = ex.what();
    return false;
  }
  std::string error;

 private:
  struct Level {
    // Points into the parent container. It stays valid because the parent receives no further
    // element until this level is popped.
    json* value;
    std::set<std::string> keys;
    std::string pending_key;
  };
  std::vector<Level> stack_;

  json* put_container(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    auto& top = stack_.back();
    // The key callback has set pending_key just before an object's value arrives; arrays append
    // instead.
    if (top.value->is_object()) return &((*top.value)[top.pending_key] = std::move(v));
    top.value->push_back(std::move(v));
    return &top.value->back();
  }
  bool put(json v) {
    put_container(std::move(v));
    return true;
  }
};

}  // namespace

Result<nlohmann::json> parse_json_strict(std::string_view text) {
  StrictSax sax;
  // The last argument makes the parser reject text left over after the value, as in "{} x".
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
  // Checked first, because a stop in the key callback leaves the error text empty.
  if (!sax.duplicate.empty()) return Error("duplicate field `" + sax.duplicate + "`");
  if (!ok) return Error(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

}  // namespace quenzar::audio
