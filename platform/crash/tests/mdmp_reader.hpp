/*
 * Parses a whole minidump held in memory. The constructor checks the signature and reads the
 * stream directory; the accessors then look up a stream by type and decode it anew on each call.
 * Positions are 32-bit offsets from the start of the file, and the integer reads go through get,
 * which checks bounds before copying. A missing required stream throws, while raw_stream gives an
 * empty string for one.
 */
#pragma once
// A small reader of minidump files for the tests, written from the file format's published
// layout (not from the writer's code): header, stream directory, threads with their x86-64
// context and stack, modules with names and build ids, memory ranges, exception, system info
// and raw streams. Throws std::runtime_error on anything out of bounds.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenzar::crash::testing {

// The stack bytes begin at address stack_start, so the byte for address a is stack[a -
// stack_start]. The registers come from the separate context record.
struct MdThread {
  std::uint32_t tid = 0;
  std::uint64_t stack_start = 0;
  std::string stack;
  std::uint32_t context_flags = 0;
  std::uint64_t rip = 0, rsp = 0, rbp = 0;
  std::uint32_t mxcsr = 0;
};

struct MdModule {
  std::uint64_t base = 0;
  std::uint32_t size = 0;
  std::string name;      // converted from UTF-16LE to UTF-8
  std::string build_id;  // from a "BpEL" CodeView record
};

struct MdException {
  std::uint32_t tid = 0, code = 0, flags = 0;
  std::uint64_t address = 0;
  std::uint64_t context_rip = 0;
};

struct MdSystem {
  std::uint16_t architecture = 0;
  std::uint8_t processors = 0;
  std::uint32_t platform = 0;
  std::string csd_version;
};

class Minidump {
 public:
  explicit Minidump(std::string bytes) : b_(std::move(bytes)) {
    // The constant is "MDMP" read as a little-endian integer.
    if (u32(0) != 0x504d444d) throw std::runtime_error("no MDMP signature");
    version_ = u32(4) & 0xffff;
    const std::uint32_t count = u32(8), dir = u32(12);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Directory entries are 12 bytes: type, size, offset. With the directory at 32, entry 2 is
      // at 32 + 24 = 56.
      const std::uint32_t e = dir + i * 12;
      streams_.push_back({u32(e), u32(e + 4), u32(e + 8)});
    }
  }

  struct Stream {
    std::uint32_t type, size, rva;
  };
  std::uint32_t version() const { return version_; }
  const std::vector<Stream>& streams() const { return streams_; }
  // The first entry of the type wins if the directory lists it twice.
  std::optional<Stream> stream(std::uint32_t type) const {
    for (const auto& s : streams_)
      if (s.type == type) return s;
    return std::nullopt;
  }
  // An absent stream and an empty one look the same here; use stream() to tell them apart.
  std::string raw_stream(std::uint32_t type) const {
    auto s = stream(type);
    return s ? bytes(s->rva, s->size) : std::string();
  }

  std::vector<MdThread> threads() const {
    std::vector<MdThread> out;
    auto s = need(3);
    const std::uint32_t n = u32(s.rva);
    for (std::uint32_t i = 0; i < n; ++i) {
      // A 4-byte count comes first, then records of 48 bytes, so the second thread starts at s.rva
      // + 52.
      const std::uint32_t t = s.rva + 4 + i * 48;
      MdThread th;
      th.tid = u32(t);
      th.stack_start = u64(t + 24);
      // The file stores size before offset, but bytes takes the offset first, hence 36 before 32.
      th.stack = bytes(u32(t + 36), u32(t + 32));
      const std::uint32_t ctx = u32(t + 44);
      // 1232 bytes is the full x86-64 context; the furthest field read below ends at 256.
      if (u32(t + 40) < 1232) throw std::runtime_error("short thread context");
      th.context_flags = u32(ctx + 48);
      th.mxcsr = u32(ctx + 52);
      th.rsp = u64(ctx + 152);
      th.rbp = u64(ctx + 160);
      th.rip = u64(ctx + 248);
      out.push_back(std::move(th));
    }
    return out;
  }

  std::vector<MdModule> modules() const {
    std::vector<MdModule> out;
    auto s = need(4);
    const std::uint32_t n = u32(s.rva);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t m = s.rva + 4 + i * 108;
      MdModule mod;
      mod.base = u64(m);
      mod.size = u32(m + 8);
      mod.name = utf16_string(u32(m + 20));
      const std::uint32_t cv_size = u32(m + 76), cv_rva = u32(m + 80);
      // The size is tested first, so that cv_size - 4 cannot wrap. A record of 24 bytes gives a
      // 20-byte id; another signature leaves build_id empty.
      if (cv_size >= 4 && u32(cv_rva) == 0x4270454c) mod.build_id = bytes(cv_rva + 4, cv_size - 4);
      out.push_back(std::move(mod));
    }
    return out;
  }

  std::vector<std::pair<std::uint64_t, std::string>> memory() const {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    auto s = need(5);
    const std::uint32_t n = u32(s.rva);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t d = s.rva + 4 + i * 16;
      out.emplace_back(u64(d), bytes(u32(d + 12), u32(d + 8)));
    }
    return out;
  }

  MdException exception() const {
    auto s = need(6);
    MdException e;
    e.tid = u32(s.rva);
    e.code = u32(s.rva + 8);
    e.flags = u32(s.rva + 12);
    e.address = u64(s.rva + 24);
    const std::uint32_t ctx = u32(s.rva + 164);
    // Unlike in threads(), a short context is no error here: context_rip just stays 0.
    if (u32(s.rva + 160) >= 1232) e.context_rip = u64(ctx + 248);
    return e;
  }

  MdSystem system() const {
    auto s = need(7);
    MdSystem sys;
    sys.architecture = u16(s.rva);
    sys.processors = static_cast<std::uint8_t>(b_.at(s.rva + 6));
    sys.platform = u32(s.rva + 20);
    sys.csd_version = utf16_string(u32(s.rva + 24));
    return sys;
  }

 private:
  Stream need(std::uint32_t type) const {
    auto s = stream(type);
    if (!s) throw std::runtime_error("missing stream " + std::to_string(type));
    return *s;
  }
  std::string bytes(std::uint32_t at, std::uint32_t n) const {
    // Added in 64 bits: in 32 bits, 0xffffffff + 1 would wrap to 0 and pass the check.
    if (static_cast<std::uint64_t>(at) + n > b_.size()) throw std::runtime_error("range past the end of the file");
    return b_.substr(at, n);
  }
  template <class T>
  T get(std::uint32_t at) const {
    if (static_cast<std::uint64_t>(at) + sizeof(T) > b_.size())
      throw std::runtime_error("read past the end of the file");
    T v;
    // Copied rather than cast, because offsets in the file need not be aligned for T. The bytes
    // are taken in the host's order, which suits a little-endian machine.
    std::memcpy(&v, b_.data() + at, sizeof v);
    return v;
  }
  std::uint16_t u16(std::uint32_t at) const { return get<std::uint16_t>(at); }
  std::uint32_t u32(std::uint32_t at) const { return get<std::uint32_t>(at); }
  std::uint64_t u64(std::uint32_t at) const { return get<std::uint64_t>(at); }

  std::string utf16_string(std::uint32_t at) const {
    // The length counts bytes, not characters, and leaves out the terminator: "ab" has length 4,
    // its text at + 4 and its zero unit at + 8.
    const std::uint32_t len = u32(at);
    if (len % 2) throw std::runtime_error("odd string length");
    if (u16(at + 4 + len) != 0) throw std::runtime_error("string without its terminator");
    std::string out;
    for (std::uint32_t i = 0; i < len; i += 2) {
      char32_t c = u16(at + 4 + i);
      if (c >= 0xd800 && c < 0xdc00 && i + 2 < len) {
        // Joins a surrogate pair: 0xd83d 0xde00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
        // The extra step of i skips the second half. A high half at the very end has no partner
        // and is encoded as it stands, in three bytes.
        c = 0x10000 + ((c - 0xd800) << 10) + (u16(at + 4 + i + 2) - 0xdc00);
        i += 2;
      }
      if (c < 0x80)
        out += static_cast<char>(c);
      else if (c < 0x800)
        out += {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
      else if (c < 0x10000)
        out += {static_cast<char>(0xe0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
                static_cast<char>(0x80 | (c & 0x3f))};
      else
        out += {static_cast<char>(0xf0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3f)),
                static_cast<char>(0x80 | ((c >> 6) & 0x3f)), static_cast<char>(0x80 | (c & 0x3f))};
    }
    return out;
  }

  std::string b_;
  std::uint32_t version_ = 0;
  std::vector<Stream> streams_;
};

// The module whose range holds `address`, if any.
inline const MdModule* module_at(const std::vector<MdModule>& modules, std::uint64_t address) {
  // The end is exclusive: base 0x1000 with size 0x200 holds 0x11ff but not 0x1200. The pointer
  // returned points into the caller's vector, so the vector must outlive it.
  for (const auto& m : modules)
    if (address >= m.base && address < m.base + m.size) return &m;
  return nullptr;
}

}  // namespace quenzar::crash::testing
