// The content type of an embedded file: by its suffix, else sniffed from its first bytes (markup,
// images, media, fonts, archives).
#include "platform/webview/asset_protocol.hpp"

#include <array>
#include <cctype>

namespace quenzar::fw {

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

// The second argument must already be in upper case, since just the file's bytes are folded.
bool ieq_prefix(std::string_view bytes, std::string_view upper) {
  if (bytes.size() < upper.size()) return false;
  // The cast to unsigned char matters: std::toupper is undefined for the negative values that
  // bytes above 0x7F have where char is signed.
  for (std::size_t i = 0; i < upper.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(bytes[i])) != static_cast<unsigned char>(upper[i])) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Markup openings that make a text a page, each needing a blank or ">" after it.
constexpr std::array kHtmlOpenings{
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

// Skips leading blanks, then wants a known opening in any letter case with a space or ">" right
// after it. That next character keeps short names from matching longer ones: "<article>" begins
// with "<A" but goes on with "r", so it is no page, while "<a>" is.
bool looks_like_html(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && is_blank(bytes[i])) ++i;
  const std::string_view rest = bytes.substr(i);
  for (std::string_view opening : kHtmlOpenings) {
    // The size must be strictly greater, so that the character after the opening exists when it is
    // read below.
    if (rest.size() > opening.size() && ieq_prefix(rest, opening)) {
      const char next = rest[opening.size()];
      if (next == ' ' || next == '>') return true;
    }
  }
  return false;
}

struct Signature {
  // The sv literals keep the zero bytes inside a pattern, which a plain C string would be cut at.
  std::string_view pattern;
  // A mask that is not empty must be as long as its pattern, because matches reads both at the
  // same index.
  std::string_view mask;  // empty: every byte must match
  std::string_view type;
};

using namespace std::string_view_literals;

// Signatures of binary formats; the first that matches wins.
constexpr std::array kSignatures{
    Signature{"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    Signature{"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    Signature{"GIF87a"sv, ""sv, "image/gif"sv},
    Signature{"GIF89a"sv, ""sv, "image/gif"sv},
    Signature{"\0\0\1\0"sv, ""sv, "image/x-icon"sv},
    Signature{"\0\0\2\0"sv, ""sv, "image/x-icon"sv},
    Signature{"wOFF"sv, ""sv, "application/font-woff"sv},
    Signature{"wOF2"sv, ""sv, "application/font-woff"sv},
    Signature{"OggS\0"sv, ""sv, "application/ogg"sv},
    Signature{"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
    Signature{"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    Signature{"%PDF-"sv, ""sv, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    Signature{"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, ""sv, "application/zip"sv},
    Signature{"Rar!\x1A\x07\0"sv, ""sv, "application/x-rar-compressed"sv},
    Signature{"\xFE\xFF"sv, ""sv, "text/plain"sv},
    Signature{"\xFF\xFE"sv, ""sv, "text/plain"sv},
    Signature{"\xEF\xBB\xBF"sv, ""sv, "text/plain"sv},
};

bool matches(std::string_view bytes, const Signature& s) {
  if (bytes.size() < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    const unsigned char m = s.mask.empty() ? 0xFF : static_cast<unsigned char>(s.mask[i]);
    // Only the file's byte is masked, so a pattern must hold zero wherever its mask does. For the
    // WAVE entry, bytes 4 to 7 are masked to zero and may hold anything, while "RIFF" and "WAVE"
    // must match exactly.
    if ((static_cast<unsigned char>(bytes[i]) & m) != static_cast<unsigned char>(s.pattern[i])) return false;
  }
  return true;
}

// Reads the leading box of an MP4 file: four bytes of big-endian size, "ftyp", then the brands.
// Comparing just three letters of a brand accepts mp41 and mp42 alike.
bool is_mp4(std::string_view b) {
  if (b.size() < 12) return false;
  const std::size_t box = (static_cast<unsigned char>(b[0]) << 24) | (static_cast<unsigned char>(b[1]) << 16) |
                          (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
  // A box no larger than the data keeps the brand loop below within the bytes.
  if (box > b.size() || box % 4 != 0 || box < 12 || b.substr(4, 4) != "ftyp") return false;
  if (b.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 are skipped, as they hold a version and not a brand. With a box of 24 bytes,
  // the brands at 16 and 20 are checked.
  for (std::size_t at = 16; at + 3 <= box; at += 4)
    if (b.substr(at, 3) == "mp4") return true;
  return false;
}

}  // namespace

// Text forms are tried first and may follow blanks; the binary signatures and the MP4 box must
// start at the first byte. No match gives nullopt, which leaves the choice to the caller.
std::optional<std::string> sniff_content_type(std::string_view bytes) {
  if (looks_like_html(bytes)) return "text/html";
  {
    std::size_t i = 0;
    while (i < bytes.size() && is_blank(bytes[i])) ++i;
    if (starts_with_bytes(bytes.substr(i), "<?xml")) return "text/xml";
  }
  for (const auto& s : kSignatures)
    if (matches(bytes, s)) return std::string(s.type);
  if (is_mp4(bytes)) return "video/mp4";
  return std::nullopt;
}

// Takes what follows the last dot, so "app.min.js" is looked up as "js". A path without a dot is
// looked up whole. The comparison is case-sensitive, and a suffix not in the table gives
// text/html, which suits page routes such as "settings".
std::string content_type_for_suffix(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view suffix = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Entry {
    std::string_view suffix, type;
  };
  static constexpr std::array kTypes{
      Entry{"css", "text/css"},
      Entry{"less", "text/css"},
      Entry{"sass", "text/css"},
      Entry{"styl", "text/css"},
      Entry{"csv", "text/csv"},
      Entry{"html", "text/html"},
      Entry{"ico", "image/vnd.microsoft.icon"},
      Entry{"js", "text/javascript"},
      Entry{"mjs", "text/javascript"},
      Entry{"json", "application/json"},
      Entry{"jsonld", "application/ld+json"},
      Entry{"mp4", "video/mp4"},
      Entry{"bin", "application/octet-stream"},
      Entry{"rtf", "application/rtf"},
      Entry{"svg", "image/svg+xml"},
      Entry{"txt", "text/plain"},
  };
  for (const auto& e : kTypes)
    if (e.suffix == suffix) return std::string(e.type);
  return "text/html";
}

// The content outranks the suffix: PNG bytes under a .txt name are sent as image/png. SVG is
// settled by name first, because a drawing that opens with "<?xml" would otherwise be sniffed as
// text/xml.
std::string asset_content_type(std::string_view requested_path, std::string_view bytes) {
  if (requested_path.ends_with(".svg")) return content_type_for_suffix(requested_path);
  // Sniffed text/plain comes from a byte-order mark alone and says little, so the suffix decides
  // then: a style sheet that begins with such a mark remains text/css.
  if (auto sniffed = sniff_content_type(bytes); sniffed && *sniffed != "text/plain") return *sniffed;
  return content_type_for_suffix(requested_path);
}

}  // namespace quenzar::fw
