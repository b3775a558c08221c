// The two-pass JSON rewriter: the first checks the text, counts its output and sorts out-of-order
// objects' members by reference; the second writes every value once, backwards, into output of
// exactly that size.
#include "stt_relay/sorted_json.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/detail/conversions/to_chars.hpp>
#include <optional>
#include <vector>

namespace quenzar::relay {

namespace {

// No token is written longer than 4.5 times its text (1e15 becomes 1000000000000000.0), so every
// offset into the output of an accepted text fits in 31 bits; the 32nd marks an object's first member.
constexpr std::uint32_t kFirst = 1u << 31;
constexpr std::uint32_t kDropped = kFirst - 1;  // a member whose key comes again later
static_assert(kMaxSortedJsonInput / 2 * 9 < kDropped, "output offsets must fit in 31 bits");

// One member of an object still being read: where its key starts in the text, and where the member
// starts in the object's output; once the object is read, its entry for the writing pass.
struct Member {
  std::uint32_t key_at;
  std::uint32_t aux;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool in_number(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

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

std::size_t utf8_encode(std::uint32_t cp, char* to) {
  if (cp < 0x80) {
    to[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    to[0] = static_cast<char>(0xC0 | (cp >> 6));
    to[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    to[0] = static_cast<char>(0xE0 | (cp >> 12));
    to[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    to[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  to[0] = static_cast<char>(0xF0 | (cp >> 18));
  to[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  to[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  to[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

std::uint32_t hex4_at(const char* p) {
  return static_cast<std::uint32_t>(hex_value(p[0]) << 12 | hex_value(p[1]) << 8 | hex_value(p[2]) << 4 |
                                    hex_value(p[3]));
}

// The bytes a key of the (already checked) text stands for, escapes undone, one at a time; -1 at its
// closing quote.
class KeyBytes {
 public:
  explicit KeyBytes(const char* opening_quote) : p_(opening_quote + 1) {}

  int next() {
    if (pending_at_ < pending_size_) return static_cast<unsigned char>(pending_[pending_at_++]);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') return -1;
    if (c != '\\') {
      ++p_;
      return c;
    }
    const char e = p_[1];
    p_ += 2;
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
      case 'u':
        break;
      default:  // '"', '\\' and '/'
        return static_cast<unsigned char>(e);
    }
    std::uint32_t cp = hex4_at(p_);
    p_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4_at(p_ + 2) - 0xDC00);
      p_ += 6;
    }
    pending_size_ = utf8_encode(cp, pending_);
    pending_at_ = 1;
    return static_cast<unsigned char>(pending_[0]);
  }

  // Runs of plain bytes that two keys share, skipped at once.
  static void skip_common(KeyBytes& a, KeyBytes& b) {
    if (a.pending_at_ < a.pending_size_ || b.pending_at_ < b.pending_size_) return;
    while (*a.p_ == *b.p_ && *a.p_ != '"' && *a.p_ != '\\') {
      ++a.p_;
      ++b.p_;
    }
  }

 private:
  const char* p_;
  char pending_[4];
  std::size_t pending_size_ = 0;
  std::size_t pending_at_ = 0;
};

// Keys compare by the bytes they stand for as unsigned values, a shorter key before every key it begins.
int compare_keys(const char* a, const char* b) {
  KeyBytes x(a);
  KeyBytes y(b);
  for (;;) {
    KeyBytes::skip_common(x, y);
    const int p = x.next();
    const int q = y.next();
    if (p != q) return p < q ? -1 : 1;
    if (p < 0) return 0;
  }
}

// Where output goes: counted in the first pass, written in the second.
struct Count {
  std::size_t size = 0;
  void put(char) { ++size; }
  void put(const char*, std::size_t n) { size += n; }
};

struct Write {
  char* at;
  void put(char c) { *at++ = c; }
  void put(const char* p, std::size_t n) {
    std::memcpy(at, p, n);
    at += n;
  }
};

// Numbers are read as the C library reads them in the "C" locale, whatever locale the host set.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// The colons and opening braces of a text that are not inside a string: of a text that is JSON, its
// members and its objects.
struct Structure {
  std::size_t colons = 0;
  std::size_t braces = 0;
};

Structure count_structure(std::string_view in) {
  Structure found;
  const char* const begin = in.data();
  const char* const end = begin + in.size();
  for (const char* p = begin; p < end; ++p) {
    if (*p == ':') {
      ++found.colons;
    } else if (*p == '{') {
      ++found.braces;
    } else if (*p == '"') {
      // On to the quote that closes the string: one behind an odd run of backslashes is escaped (a run
      // stops at the opening quote at the latest, and each backslash is in one run only).
      for (;;) {
        p = static_cast<const char*>(std::memchr(p + 1, '"', static_cast<std::size_t>(end - p - 1)));
        if (!p) return found;
        const char* run = p;
        while (run[-1] == '\\') --run;
        if ((p - run) % 2 == 0) break;
      }
    }
  }
  return found;
}

// Rewrites in two passes. The first checks the text and counts what it becomes, and for each object
// whose keys do not come in order (or come twice) sorts its members by reference: where each goes,
// counted back from the object's end. The second runs through the text backwards and writes every
// value once, at its place, into output of exactly the counted size: objects are met there in the
// reverse of the order in which the first pass finished them, so what the first pass noted for them is
// read back as a stack, and no value is moved or copied twice however deep it sits.
class Rewriter {
 public:
  Rewriter(std::string_view in, int max_depth) : in_(in), max_depth_(max_depth) {
    // Every member has a colon outside strings and takes five bytes at least, every object a brace
    // outside strings and two bytes: these bounds spare the copies (and the spare room) of growing the
    // lists as they fill, and colons and braces inside strings, which cost nothing, reserve nothing.
    const Structure structure = count_structure(in);
    const std::size_t most_members = std::min(structure.colons, in.size() / 5 + 1);
    const std::size_t most_objects = std::min(structure.braces, in.size() / 2 + 1);
    members_.reserve(most_members);
    entries_.reserve(most_members + most_objects);
    unsorted_.reserve(most_objects / 64 + 1);
  }

  // First pass: passes when the text is JSON (size() is then the output's size), else says why not.
  addon::Checked scan() {
    if (in_.starts_with("\xEF\xBB\xBF")) return std::string("a byte-order mark is not part of JSON");
    skip_space();
    if (!scan_value(0)) return std::move(error_);
    skip_space();
    if (pos_ != in_.size()) return syntax("expected the end of the text after the value");
    std::vector<Member>().swap(members_);
    return addon::Unit{};
  }

  std::size_t size() const { return count_.size; }

  // Second pass: writes exactly size() bytes at `out`. False only if the passes disagree, which would
  // be a fault of this code; `out` is then not to be used.
  bool place(char* out) {
    out_ = out;
    end_ = in_.size();
    objects_left_ = objects_;
    entries_left_ = entries_.size();
    skip_space_back();
    const std::size_t start = place_value(count_.size);
    skip_space_back();
    return start == 0 && end_ == 0 && objects_left_ == 0 && entries_left_ == 0;
  }

 private:
  // ---- shared ------------------------------------------------------------------------------------------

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
    while (!at_end() && is_space(in_[pos_])) ++pos_;
  }

  // A character as nlohmann writes it: the two-character escapes, \u00xx for other control
  // characters, everything else as it is.
  template <class Sink>
  static void put_ascii(Sink& sink, unsigned char c) {
    switch (c) {
      case '"':
        return sink.put("\\\"", 2);
      case '\\':
        return sink.put("\\\\", 2);
      case 0x08:
        return sink.put("\\b", 2);
      case 0x09:
        return sink.put("\\t", 2);
      case 0x0A:
        return sink.put("\\n", 2);
      case 0x0C:
        return sink.put("\\f", 2);
      case 0x0D:
        return sink.put("\\r", 2);
      default:
        if (c < 0x20) {
          static constexpr char digits[] = "0123456789abcdef";
          const char escaped[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xF]};
          return sink.put(escaped, 6);
        }
        sink.put(static_cast<char>(c));
    }
  }

  std::optional<std::uint32_t> hex4() {
    if (in_.size() - pos_ < 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
      if (hex_value(in_[pos_ + i]) < 0) return std::nullopt;
    }
    const std::uint32_t value = hex4_at(in_.data() + pos_);
    pos_ += 4;
    return value;
  }

  template <class Sink>
  bool escape(Sink& sink) {
    if (in_.size() - pos_ < 2) return fail("unterminated string");
    const char e = in_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        put_ascii(sink, static_cast<unsigned char>(e));
        return true;
      case 'b':
        put_ascii(sink, 0x08);
        return true;
      case 'f':
        put_ascii(sink, 0x0C);
        return true;
      case 'n':
        put_ascii(sink, 0x0A);
        return true;
      case 'r':
        put_ascii(sink, 0x0D);
        return true;
      case 't':
        put_ascii(sink, 0x09);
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
    if (cp < 0x80) {
      put_ascii(sink, static_cast<unsigned char>(cp));
    } else {
      char bytes[4];
      sink.put(bytes, utf8_encode(cp, bytes));
    }
    return true;
  }

  // The string whose opening quote is at pos_.
  template <class Sink>
  bool string(Sink& sink) {
    ++pos_;
    sink.put('"');
    for (;;) {
      const std::size_t run = pos_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(in_[pos_]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++pos_;
      }
      sink.put(in_.data() + run, pos_ - run);
      if (at_end()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        sink.put('"');
        return true;
      }
      if (c == '\\') {
        if (!escape(sink)) return false;
        continue;
      }
      if (c < 0x20) return fail("control character in a string");
      const std::size_t length = utf8_sequence(in_, pos_);
      if (length == 0) return fail("invalid UTF-8 in a string");
      sink.put(in_.data() + pos_, length);
      pos_ += length;
    }
  }

  // A checked number token as nlohmann writes it: integers within 64 bits exactly as they came (no
  // leading zeros or plus signs can reach here), except that -0 is the integer 0; every other number as
  // the nearest double. Empty when the number is beyond the range of a double. Texts that repeat one
  // number are common, so the last one is remembered.
  std::string_view number_text(std::string_view token, bool integral) {
    if (integral) {
      std::int64_t negative = 0;
      std::uint64_t positive = 0;
      const char* first = token.data();
      const char* last = token.data() + token.size();
      if (token.front() == '-' ? std::from_chars(first, last, negative).ec == std::errc{}
                               : std::from_chars(first, last, positive).ec == std::errc{}) {
        return token == "-0" ? std::string_view("0") : token;
      }
    }
    if (token == last_token_) return std::string_view(last_text_, last_size_);
    double x = 0;
    const auto parsed = std::from_chars(token.data(), token.data() + token.size(), x);
    if (parsed.ec != std::errc{}) {
      // Out of range: an underflow is the nearest double all the same, an overflow is no double.
      const std::string terminated(token);
      x = strtod_l(terminated.c_str(), nullptr, c_locale());
      if (!std::isfinite(x)) return {};
    }
    last_token_.assign(token);
    last_size_ = static_cast<std::size_t>(nlohmann::detail::to_chars(last_text_, last_text_ + sizeof last_text_, x) -
                                          last_text_);
    return std::string_view(last_text_, last_size_);
  }

  // ---- first pass: check and count -------------------------------------------------------------------

  bool scan_value(int depth) {
    if (at_end()) return fail("expected a value, found the end of the text");
    switch (in_[pos_]) {
      case '{':
        return scan_object(depth);
      case '[':
        return scan_array(depth);
      case '"':
        return string(count_);
      case 't':
        return scan_literal("true");
      case 'f':
        return scan_literal("false");
      case 'n':
        return scan_literal("null");
      default:
        if (in_[pos_] == '-' || is_digit(in_[pos_])) return scan_number();
        return fail("expected a value");
    }
  }

  bool scan_literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return fail("expected a value");
    pos_ += word.size();
    count_.put(word.data(), word.size());
    return true;
  }

  bool open_container(int depth) {
    if (depth >= max_depth_) {
      error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    ++pos_;
    count_.put('[');
    skip_space();
    return true;
  }

  bool scan_array(int depth) {
    if (!open_container(depth)) return false;
    if (peek() == ']') {
      ++pos_;
      count_.put(']');
      return true;
    }
    for (;;) {
      skip_space();
      if (!scan_value(depth + 1)) return false;
      skip_space();
      if (peek() == ',') {
        ++pos_;
        count_.put(',');
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        count_.put(']');
        return true;
      }
      return fail("expected ',' or ']' in an array");
    }
  }

  bool scan_object(int depth) {
    const std::size_t opened = count_.size;
    if (!open_container(depth)) return false;
    const std::size_t base = members_.size();
    bool in_order = true;
    if (peek() != '}') {
      for (;;) {
        skip_space();
        if (peek() != '"') return fail("expected a key");
        if (members_.size() > base) count_.put(',');
        const auto key_at = static_cast<std::uint32_t>(pos_);
        const auto starts = static_cast<std::uint32_t>(count_.size - opened);
        if (!string(count_)) return false;
        if (in_order && members_.size() > base &&
            compare_keys(in_.data() + members_.back().key_at, in_.data() + key_at) >= 0) {
          in_order = false;
        }
        skip_space();
        if (peek() != ':') return fail("expected ':' after a key");
        ++pos_;
        count_.put(':');
        skip_space();
        if (!scan_value(depth + 1)) return false;
        members_.push_back(Member{key_at, starts});
        skip_space();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '}') break;
        return fail("expected ',' or '}' in an object");
      }
    }
    ++pos_;
    count_.put('}');
    const std::size_t object = objects_++;
    if (object % 64 == 0) unsorted_.push_back(0);
    if (!in_order) {
      unsorted_.back() |= std::uint64_t{1} << (object % 64);
      order_members(base, opened);
    }
    members_.resize(base);
    return true;
  }

  // The members since `base` of the object whose output began at `opened` (and is counted up to its
  // closing brace, as if written in the order read): sorted by key, the last of equal keys kept, each
  // one's entry is how far its output ends before the object's closing brace (kFirst marking the first,
  // kDropped a repeated key's earlier value). The entries go out in the order read, then their number;
  // the count becomes that of the sorted object.
  void order_members(std::size_t base, std::size_t opened) {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    const auto last = members_.end();
    const auto closing = static_cast<std::uint32_t>(count_.size - 1 - opened);
    for (auto it = first; it != last; ++it) {
      const std::uint32_t ends = std::next(it) != last ? std::next(it)->aux - 1 : closing;
      it->aux = ends - it->aux;  // the member's own size
    }
    // Ties fall back to the order read, so the last of equal keys ends each run.
    std::sort(first, last, [&](const Member& a, const Member& b) {
      const int c = compare_keys(in_.data() + a.key_at, in_.data() + b.key_at);
      return c != 0 ? c < 0 : a.key_at < b.key_at;
    });
    std::uint32_t after = 0;
    Member* first_kept = nullptr;
    for (auto it = last; it != first;) {
      --it;
      if (std::next(it) != last && compare_keys(in_.data() + it->key_at, in_.data() + std::next(it)->key_at) == 0) {
        it->aux = kDropped;
        continue;
      }
      const std::uint32_t size = it->aux;
      it->aux = after;
      after += size + 1;
      first_kept = &*it;
    }
    first_kept->aux |= kFirst;
    count_.size = opened + after + 1;
    std::sort(first, last, [](const Member& a, const Member& b) { return a.key_at < b.key_at; });
    for (auto it = first; it != last; ++it) entries_.push_back(it->aux);
    entries_.push_back(static_cast<std::uint32_t>(last - first));
  }

  bool digits(std::string_view what) {
    if (!is_digit(peek())) return fail(what);
    while (is_digit(peek())) ++pos_;
    return true;
  }

  bool scan_number() {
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
    const std::string_view text = number_text(in_.substr(start, pos_ - start), integral);
    if (text.empty()) {
      pos_ = start;
      return fail("number out of the range of a double");
    }
    count_.put(text.data(), text.size());
    return true;
  }

  // ---- second pass: write, from the end ----------------------------------------------------------------

  // Writes go nowhere while the earlier value of a repeated key is passed over.
  void emit(std::size_t at, char c) {
    if (writing_) out_[at] = c;
  }
  void emit(std::size_t at, std::string_view text) {
    if (writing_) std::memcpy(out_ + at, text.data(), text.size());
  }

  void skip_space_back() {
    while (end_ > 0 && is_space(in_[end_ - 1])) --end_;
  }

  // The value that ends where the unread text ends, written to end at `to`; where it starts.
  std::size_t place_value(std::size_t to) {
    switch (in_[end_ - 1]) {
      case '}':
        return place_object(to);
      case ']':
        return place_array(to);
      case '"':
        return place_string(to);
      case 'e': {
        const std::string_view word = in_.substr(end_ - 4, 4) == "true" ? "true" : "false";
        return place_token(to, word.size(), word);
      }
      case 'l':
        return place_token(to, 4, "null");
      default: {
        std::size_t start = end_;
        while (start > 0 && in_number(in_[start - 1])) --start;
        const std::string_view token = in_.substr(start, end_ - start);
        const bool integral = token.find_first_of(".eE") == std::string_view::npos;
        return place_token(to, token.size(), number_text(token, integral));
      }
    }
  }

  std::size_t place_token(std::size_t to, std::size_t read, std::string_view text) {
    end_ -= read;
    emit(to - text.size(), text);
    return to - text.size();
  }

  // The nearest quote before `before`, looked for a window at a time: a search handed all the text
  // before it would be checked whole by an instrumented build, for every string of a large text.
  std::size_t quote_before(std::size_t before) const {
    constexpr std::size_t kWindow = 4096;
    for (;;) {
      const std::size_t from = before > kWindow ? before - kWindow : 0;
      if (const void* found = memrchr(in_.data() + from, '"', before - from)) {
        return static_cast<std::size_t>(static_cast<const char*>(found) - in_.data());
      }
      before = from;
    }
  }

  std::size_t place_string(std::size_t to) {
    const std::size_t closing = end_ - 1;
    // The opening quote is the nearest one before that no odd run of backslashes escapes.
    std::size_t opening = closing;
    for (;;) {
      opening = quote_before(opening);
      std::size_t backslashes = 0;
      while (backslashes < opening && in_[opening - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
      opening -= backslashes;
    }
    end_ = opening;
    const std::string_view read = in_.substr(opening, closing + 1 - opening);
    if (!writing_) return to;
    // Without escapes, a checked string is written as it came.
    if (std::memchr(read.data(), '\\', read.size()) == nullptr) {
      emit(to - read.size(), read);
      return to - read.size();
    }
    Count count;
    pos_ = opening;
    string(count);
    Write write{out_ + to - count.size};
    pos_ = opening;
    string(write);
    return to - count.size;
  }

  std::size_t place_array(std::size_t to) {
    emit(to - 1, ']');
    std::size_t at = to - 1;
    --end_;
    skip_space_back();
    while (in_[end_ - 1] != '[') {
      at = place_value(at);
      skip_space_back();
      if (in_[end_ - 1] == ',') {
        --end_;
        emit(--at, ',');
        skip_space_back();
      }
    }
    --end_;
    emit(--at, '[');
    return at;
  }

  // A member ends where the unread text ends; its key starts where this returns.
  std::size_t place_member(std::size_t to) {
    std::size_t at = place_value(to);
    skip_space_back();
    --end_;  // ':'
    emit(--at, ':');
    skip_space_back();
    return place_string(at);
  }

  std::size_t place_object(std::size_t to) {
    const std::size_t object = --objects_left_;
    const bool unsorted = unsorted_[object / 64] >> (object % 64) & 1;
    // An unsorted object's entries are taken as a whole: those of the objects inside it lie beneath.
    const std::uint32_t* entry = nullptr;
    if (unsorted) {
      const std::size_t members = entries_[--entries_left_];
      entries_left_ -= members;
      entry = entries_.data() + entries_left_ + members;
    }
    emit(to - 1, '}');
    std::size_t at = to - 1;
    --end_;
    skip_space_back();
    while (in_[end_ - 1] != '{') {
      if (!unsorted) {
        at = place_member(at);
      } else {
        const std::uint32_t where = *--entry;
        const bool writing = writing_;
        writing_ = writing && where != kDropped;
        const std::size_t key = place_member(to - 1 - (where & ~kFirst));
        writing_ = writing;
        if (where != kDropped) {
          emit(key - 1, where & kFirst ? '{' : ',');
          if (where & kFirst) at = key;
        }
      }
      skip_space_back();
      if (in_[end_ - 1] == ',') {
        --end_;
        if (!unsorted) emit(--at, ',');
        skip_space_back();
      }
    }
    --end_;
    if (!unsorted) emit(at - 1, '{');
    return at - 1;
  }

  std::string_view in_;
  int max_depth_;
  std::size_t pos_ = 0;
  std::string error_;
  Count count_;
  std::vector<Member> members_;          // of every object still open, innermost last
  std::vector<std::uint32_t> entries_;   // of every unsorted object, and their number, in the order finished
  std::vector<std::uint64_t> unsorted_;  // a bit for every object, in the order they were finished
  std::size_t objects_ = 0;
  std::string last_token_;
  char last_text_[32] = {};
  std::size_t last_size_ = 0;

  char* out_ = nullptr;
  std::size_t end_ = 0;  // where the text not yet written ends
  std::size_t objects_left_ = 0;
  std::size_t entries_left_ = 0;
  bool writing_ = true;
};

}  // namespace

addon::Checked append_sorted_json(std::string_view text, int max_depth, std::string& out, std::size_t room_after) {
  if (text.size() > kMaxSortedJsonInput) {
    return "the text is over " + std::to_string(kMaxSortedJsonInput) + " bytes";
  }
  Rewriter rewriter(text, max_depth);
  if (auto scanned = rewriter.scan(); !scanned) return std::move(scanned).error();
  const std::size_t kept = out.size();
  out.reserve(kept + rewriter.size() + room_after);
  out.resize(kept + rewriter.size());
  if (!rewriter.place(out.data() + kept)) {
    out.resize(kept);
    return std::string("internal fault: the rewritten text does not match its count");
  }
  return addon::Unit{};
}

}  // namespace quenzar::relay
