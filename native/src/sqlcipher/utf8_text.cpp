// Finds the first invalid UTF-8 sequence and describes it, and trims Unicode white space from SQL.
#include "sqlcipher/utf8_text.hpp"

#include <cstdint>
#include <optional>

namespace quenzar::addon::db {

namespace {

struct Invalid {
  std::size_t valid_up_to;
  std::size_t length;  // 0: the text ends inside a sequence
};

// Width of the sequence a lead byte starts; 0 for a byte that cannot start one.
int sequence_width(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The second byte's range depends on the lead byte (no overlong forms, no surrogates, nothing past U+10FFFF).
bool second_byte_ok(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return second >= 0x80 && second <= 0xBF;
  }
}

bool continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

std::optional<Invalid> find_invalid(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const std::size_t start = i;
    const int width = sequence_width(bytes[i]);
    if (width == 0) return Invalid{start, 1};
    for (int k = 1; k < width; ++k) {
      if (start + k >= size) return Invalid{start, 0};
      const std::uint8_t b = bytes[start + k];
      const bool ok = k == 1 ? second_byte_ok(bytes[start], b) : continuation(b);
      if (!ok) return Invalid{start, static_cast<std::size_t>(k)};
    }
    i = start + width;
  }
  return std::nullopt;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character starting at `i` of valid UTF-8; returns its length.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& c) {
  const auto b = static_cast<std::uint8_t>(text[i]);
  const int width = sequence_width(b);
  if (width <= 1 || i + width > text.size()) {
    c = b;
    return 1;
  }
  c = b & (0xFF >> (width + 1));
  for (int k = 1; k < width; ++k) c = (c << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
  return static_cast<std::size_t>(width);
}

}  // namespace

Checked check_utf8(std::string_view bytes) {
  const std::optional<Invalid> invalid = find_invalid(bytes);
  if (!invalid) return Unit{};
  if (invalid->length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(invalid->valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(invalid->length) + " bytes from index " +
         std::to_string(invalid->valid_up_to);
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    decode_at(text, start, c);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quenzar::addon::db
