#include "sorted_json.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/detail/conversions/to_chars.hpp>
#include <vector>

namespace quenzar::relay {

namespace {

// One member of an object still being written: where its key starts in the output (the opening
// quote) and where its value ends.
struct Member {
  std::uint32_t key_at;
  std::uint32_t end;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates, nothing
// past U+10FFFF) that starts at `at`, or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
  const auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  const unsigned char b0 = byte(0);
  if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Numbers are read as the C library reads them in the "C" locale, whatever locale the host set.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

class Rewriter {
 public:
  Rewriter(std::string_view in, int max_depth, std::string& out) : in_(in), max_depth_(max_depth), out_(out) {}

  std::optional<std::string> run() {
    if (in_.starts_with("\xEF\xBB\xBF")) return "a byte-order mark is not part of JSON";
    skip_space();
    if (!value(0)) return std::move(error_);
    skip_space();
    if (pos_ != in_.size()) return syntax("expected the end of the text after the value");
    return std::nullopt;
  }

 private:
  std::string syntax(std::string_view what) const {
    return "syntax error at byte " + std::to_string(pos_) + ": " + std::string(what);
  }
  bool fail(std::string_view what) {
    error_ = syntax(what);
    return false;
  }
  bool at_end() const { return pos_ >= in_.size(); }
  char peek() const { return at_end() ? '\0' : in_[pos_]; }

  void skip_space() {
    while (!at_end() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) ++pos_;
  }

  bool value(int depth) {
    if (at_end()) return fail("expected a value, found the end of the text");
    switch (in_[pos_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (in_[pos_] == '-' || is_digit(in_[pos_])) return number();
        return fail("expected a value");
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return fail("expected a value");
    pos_ += word.size();
    out_.append(word);
    return true;
  }

  bool open_container(int depth, char bracket) {
    if (depth >= max_depth_) {
      error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    ++pos_;
    out_.push_back(bracket);
    skip_space();
    return true;
  }

  bool array(int depth) {
    if (!open_container(depth, '[')) return false;
    if (peek() == ']') {
      ++pos_;
      out_.push_back(']');
      return true;
    }
    for (;;) {
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
      if (peek() == ',') {
        ++pos_;
        out_.push_back(',');
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        out_.push_back(']');
        return true;
      }
      return fail("expected ',' or ']' in an array");
    }
  }

  bool object(int depth) {
    if (!open_container(depth, '{')) return false;
    const std::size_t base = members_.size();
    const std::size_t body = out_.size();
    if (peek() == '}') {
      ++pos_;
      out_.push_back('}');
      return true;
    }
    for (;;) {
      skip_space();
      if (peek() != '"') return fail("expected a key");
      if (members_.size() > base) out_.push_back(',');
      const auto key_at = static_cast<std::uint32_t>(out_.size());
      if (!string()) return false;
      skip_space();
      if (peek() != ':') return fail("expected ':' after a key");
      ++pos_;
      out_.push_back(':');
      skip_space();
      if (!value(depth + 1)) return false;
      members_.push_back(Member{key_at, static_cast<std::uint32_t>(out_.size())});
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') break;
      return fail("expected ',' or '}' in an object");
    }
    ++pos_;
    order_members(base, body);
    members_.resize(base);
    out_.push_back('}');
    return true;
  }

  // The next byte of the key written at `p` (our own escaping undone), -1 at its closing quote.
  static int key_byte(const char*& p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return -1;
    if (c != '\\') {
      ++p;
      return c;
    }
    const char e = p[1];
    p += 2;
    switch (e) {
      case 'b':
        return 0x08;
      case 't':
        return 0x09;
      case 'n':
        return 0x0A;
      case 'f':
        return 0x0C;
      case 'r':
        return 0x0D;
      case 'u': {
        const int v = hex_value(p[0]) << 12 | hex_value(p[1]) << 8 | hex_value(p[2]) << 4 | hex_value(p[3]);
        p += 4;
        return v;
      }
      default:  // '"' and '\\'
        return static_cast<unsigned char>(e);
    }
  }

  // Keys compare by their bytes as unsigned values, a shorter key before every key it begins.
  int compare_keys(std::uint32_t a, std::uint32_t b) const {
    const char* p = out_.data() + a + 1;
    const char* q = out_.data() + b + 1;
    for (;;) {
      const int x = key_byte(p);
      const int y = key_byte(q);
      if (x != y) return x < y ? -1 : 1;
      if (x < 0) return 0;
    }
  }

  // Rewrites the members written since `base` (the object's body starts at `body` in the output) in
  // key order, keeping the last of equal keys. Members that came in order cost nothing more.
  void order_members(std::size_t base, std::size_t body) {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    const auto last = members_.end();
    const bool in_order = std::adjacent_find(first, last, [&](const Member& a, const Member& b) {
                            return compare_keys(a.key_at, b.key_at) >= 0;
                          }) == last;
    if (in_order) return;
    // Ties fall back to the written order, so the last of equal keys ends each run.
    std::sort(first, last, [&](const Member& a, const Member& b) {
      const int c = compare_keys(a.key_at, b.key_at);
      return c != 0 ? c < 0 : a.key_at < b.key_at;
    });
    scratch_.clear();
    for (auto it = first; it != last; ++it) {
      if (std::next(it) != last && compare_keys(it->key_at, std::next(it)->key_at) == 0) continue;
      if (!scratch_.empty()) scratch_.push_back(',');
      scratch_.append(out_, it->key_at, it->end - it->key_at);
    }
    out_.resize(body);
    out_.append(scratch_);
  }

  // A character as nlohmann writes it: the two-character escapes, \u00xx for other control
  // characters, everything else as it is.
  void put_ascii(unsigned char c) {
    switch (c) {
      case '"':
        out_.append("\\\"");
        return;
      case '\\':
        out_.append("\\\\");
        return;
      case 0x08:
        out_.append("\\b");
        return;
      case 0x09:
        out_.append("\\t");
        return;
      case 0x0A:
        out_.append("\\n");
        return;
      case 0x0C:
        out_.append("\\f");
        return;
      case 0x0D:
        out_.append("\\r");
        return;
      default:
        if (c < 0x20) {
          static constexpr char digits[] = "0123456789abcdef";
          out_.append("\\u00");
          out_.push_back(digits[c >> 4]);
          out_.push_back(digits[c & 0xF]);
          return;
        }
        out_.push_back(static_cast<char>(c));
    }
  }

  void put_code_point(std::uint32_t cp) {
    if (cp < 0x80) return put_ascii(static_cast<unsigned char>(cp));
    if (cp < 0x800) {
      out_.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    } else if (cp < 0x10000) {
      out_.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    } else {
      out_.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    }
    out_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }

  std::optional<std::uint32_t> hex4() {
    if (in_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(in_[pos_ + static_cast<std::size_t>(i)]);
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    pos_ += 4;
    return value;
  }

  bool escape() {
    if (in_.size() - pos_ < 2) return fail("unterminated string");
    const char e = in_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        put_ascii(static_cast<unsigned char>(e));
        return true;
      case 'b':
        put_ascii(0x08);
        return true;
      case 'f':
        put_ascii(0x0C);
        return true;
      case 'n':
        put_ascii(0x0A);
        return true;
      case 'r':
        put_ascii(0x0D);
        return true;
      case 't':
        put_ascii(0x09);
        return true;
      case 'u':
        break;
      default:
        pos_ -= 2;
        return fail("invalid escape in a string");
    }
    auto unit = hex4();
    if (!unit) return fail("\\u must be followed by four hexadecimal digits");
    std::uint32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("a low surrogate without a high surrogate before it");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (in_.substr(pos_, 2) != "\\u") return fail("a high surrogate must be followed by a low surrogate");
      pos_ += 2;
      auto low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("a high surrogate must be followed by a low surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    put_code_point(cp);
    return true;
  }

  bool string() {
    ++pos_;
    out_.push_back('"');
    for (;;) {
      const std::size_t run = pos_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(in_[pos_]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++pos_;
      }
      out_.append(in_.data() + run, pos_ - run);
      if (at_end()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        out_.push_back('"');
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return fail("control character in a string");
      const std::size_t length = utf8_sequence(in_, pos_);
      if (length == 0) return fail("invalid UTF-8 in a string");
      out_.append(in_.data() + pos_, length);
      pos_ += length;
    }
  }

  bool digits(std::string_view what) {
    if (!is_digit(peek())) return fail(what);
    while (is_digit(peek())) ++pos_;
    return true;
  }

  bool number() {
    const std::size_t start = pos_;
    bool integral = true;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (!digits("expected a digit")) {
      return false;
    }
    if (peek() == '.') {
      integral = false;
      ++pos_;
      if (!digits("expected a digit after the decimal point")) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits("expected a digit in the exponent")) return false;
    }
    const std::string_view token = in_.substr(start, pos_ - start);
    const char* const first = token.data();
    const char* const last = token.data() + token.size();
    // Integers within 64 bits stay exact, written as they came (no leading zeros or plus signs can
    // reach here), except that -0 is the integer 0.
    if (integral && token.front() == '-') {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        if (v == 0) {
          out_.push_back('0');
        } else {
          out_.append(token);
        }
        return true;
      }
    } else if (integral) {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        out_.append(token);
        return true;
      }
    }
    // Every other number is the nearest double; one beyond its range cannot be one.
    const std::string terminated(token);
    const double x = strtod_l(terminated.c_str(), nullptr, c_locale());
    if (!std::isfinite(x)) {
      pos_ = start;
      return fail("number out of the range of a double");
    }
    char buffer[64];
    const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, x);
    out_.append(buffer, static_cast<std::size_t>(end - buffer));
    return true;
  }

  std::string_view in_;
  int max_depth_;
  std::string& out_;
  std::size_t pos_ = 0;
  std::string error_;
  std::vector<Member> members_;  // of every object still open, innermost last
  std::string scratch_;
};

}  // namespace

std::optional<std::string> append_sorted_json(std::string_view text, int max_depth, std::string& out) {
  if (text.size() > max_sorted_json_input) {
    return "the text is over " + std::to_string(max_sorted_json_input) + " bytes";
  }
  const std::size_t kept = out.size();
  // The output is rarely longer than the text: reserving it avoids the copies of a growing buffer.
  out.reserve(kept + text.size() + 32);
  auto failure = Rewriter(text, max_depth, out).run();
  if (failure) out.resize(kept);
  return failure;
}

}  // namespace quenzar::relay
