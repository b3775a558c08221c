// Serializes a process snapshot into minidump bytes (header, directory, then the thread, module,
// memory, exception, system and /proc streams), and reads the system snapshot it needs.
#include "platform/crash/src/minidump_layout.hpp"

#include <cpuid.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace quenzar::crash {

namespace {

// Builds a minidump in one growing byte string. Writer hands out offsets instead of pointers,
// because growth can move the buffer, and fields are filled in later at those offsets.
// serialize_minidump reserves the header and directory, writes contexts and stacks, then the
// streams that refer to them, and completes the header once the streams are counted.
// read_system_snapshot gathers the processor and kernel facts for the system stream. Offsets are
// 32 bits wide, so the whole dump must stay under 4 GiB.
class Writer {
 public:
  // Appends `n` zero bytes at a 4-byte boundary (8 where asked) and returns their offset.
  std::uint32_t reserve(std::size_t n, std::size_t align = 4) {
    while (out_.size() % align) out_.push_back('\0');
    // Taken after the padding: with 13 bytes written and align 4, three zeros are added and the
    // block starts at 16.
    auto at = static_cast<std::uint32_t>(out_.size());
    // Callers rely on these zeros for the fields they do not set.
    out_.append(n, '\0');
    return at;
  }
  std::uint32_t append(const std::string& bytes, std::size_t align = 4) {
    auto at = reserve(bytes.size(), align);
    std::memcpy(out_.data() + at, bytes.data(), bytes.size());
    return at;
  }
  void u8(std::uint32_t at, std::uint8_t v) { out_[at] = static_cast<char>(v); }
  void u16(std::uint32_t at, std::uint16_t v) { put(at, &v, 2); }
  void u32(std::uint32_t at, std::uint32_t v) { put(at, &v, 4); }
  void u64(std::uint32_t at, std::uint64_t v) { put(at, &v, 8); }
  void bytes(std::uint32_t at, const void* p, std::size_t n) { put(at, p, n); }
  // A location descriptor: size, then offset.
  void location(std::uint32_t at, std::uint32_t size, std::uint32_t rva) {
    u32(at, size);
    u32(at + 4, rva);
  }
  std::string take() { return std::move(out_); }

  // UTF-8 text as a length-prefixed UTF-16LE string with a terminating zero unit.
  std::uint32_t string(const std::string& text) {
    // Collected first, because the length prefix and the size of the block depend on the number of
    // units.
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // Stands for a byte that cannot start a sequence, or a sequence cut short by the end of the
      // text; len 1 then moves the scan on by that byte.
      char32_t cp = 0xfffd;
      std::size_t len = 1;
      if (c < 0x80)
        cp = c;
      else if ((c >> 5) == 6 && i + 1 < text.size())
        cp = ((c & 0x1f) << 6) | (text[i + 1] & 0x3f), len = 2;
      else if ((c >> 4) == 14 && i + 2 < text.size())
        cp = ((c & 0x0f) << 12) | ((text[i + 1] & 0x3f) << 6) | (text[i + 2] & 0x3f), len = 3;
      else if ((c >> 3) == 30 && i + 3 < text.size())
        cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3f) << 12) | ((text[i + 2] & 0x3f) << 6) | (text[i + 3] & 0x3f),
        len = 4;
      i += len;
      // Above 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which gives 0xD83D and
      // 0xDE00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        units.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
        units.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
      } else {
        units.push_back(static_cast<char16_t>(cp));
      }
    }
    // Four bytes of length, the units and the terminator, which reserve has already zeroed. The
    // length leaves the terminator out: "abc" stores 6 in a block of 12 bytes.
    auto at = reserve(4 + units.size() * 2 + 2);
    u32(at, static_cast<std::uint32_t>(units.size() * 2));
    for (std::size_t i = 0; i < units.size(); ++i) u16(at + 4 + static_cast<std::uint32_t>(i * 2), units[i]);
    return at;
  }

 private:
  // Overwrites bytes that reserve or append has already made; it never grows the string.
  void put(std::uint32_t at, const void* p, std::size_t n) { std::memcpy(out_.data() + at, p, n); }
  std::string out_;
};

std::uint32_t write_context(Writer& w, const CpuState& c) {
  auto at = w.reserve(kContextAmd64Size, 16);
  w.u32(at + 48, kContextAmd64Full);
  std::uint32_t mxcsr = 0;
  // The FXSAVE image holds MXCSR at byte 24, and the context repeats it outside the image; without
  // floating-point state it stays 0.
  if (c.has_fxsave) std::memcpy(&mxcsr, c.fxsave + 24, 4);
  w.u32(at + 52, mxcsr);
  w.u16(at + 56, c.cs);
  w.u16(at + 58, c.ds);
  w.u16(at + 60, c.es);
  w.u16(at + 62, c.fs);
  w.u16(at + 64, c.gs);
  w.u16(at + 66, c.ss);
  w.u32(at + 68, static_cast<std::uint32_t>(c.eflags));
  // The order is the context's, not CpuState's: rcx and rdx come before rbx. rax lands at 120, rsp
  // at 152 and rip at 248, so the list ends at 256, where the floating-point image begins.
  const std::uint64_t gp[] = {c.rax, c.rcx, c.rdx, c.rbx, c.rsp, c.rbp, c.rsi, c.rdi, c.r8,
                              c.r9,  c.r10, c.r11, c.r12, c.r13, c.r14, c.r15, c.rip};
  for (std::size_t i = 0; i < std::size(gp); ++i) w.u64(at + 120 + static_cast<std::uint32_t>(i * 8), gp[i]);
  if (c.has_fxsave) w.bytes(at + 256, c.fxsave, sizeof c.fxsave);
  return at;
}

}  // namespace

SystemSnapshot read_system_snapshot() {
  SystemSnapshot s;
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // The field is one byte: a failed query (-1) becomes 1, and 300 processors become 255.
  s.processors = static_cast<std::uint8_t>(n < 1 ? 1 : n > 255 ? 255 : n);
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    // The vendor text runs through ebx, edx, ecx, in that order.
    s.vendor[0] = b;
    s.vendor[1] = d;
    s.vendor[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    s.version_information = a;
    s.feature_information = d;
    // The extended bits count only for some families. 0x906EA gives family 6 and model 0xE + 0x90
    // = 0x9E with stepping 0xA, stored as 0x9E0A; 0x870F10 gives family 0xF + 8 = 0x17 and model
    // 0x71.
    unsigned family = (a >> 8) & 0xf, model = (a >> 4) & 0xf;
    if (family == 0xf) family += (a >> 20) & 0xff;
    if (family == 0x6 || family >= 0xf) model += ((a >> 16) & 0xf) << 4;
    s.cpu_family = static_cast<std::uint16_t>(family);
    s.cpu_model_stepping = static_cast<std::uint16_t>((model << 8) | (a & 0xf));
  }
  if (__get_cpuid(0x80000001, &a, &b, &c, &d)) s.amd_extended_features = d;
  utsname u{};
  if (uname(&u) == 0) {
    // Parsing stops at the first mismatch: "6.8.0-45-generic" yields 6, 8 and 0, while "6.8"
    // leaves the patch field as it was.
    std::sscanf(u.release, "%u.%u.%u", &s.kernel_major, &s.kernel_minor, &s.kernel_patch);
    s.kernel = std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
  }
  return s;
}

std::string serialize_minidump(const ProcessSnapshot& p) {
  Writer w;
  // Must equal the number of add_stream calls, five single ones and three in the loop at the end;
  // one more would write past the reserved directory.
  constexpr std::uint32_t kStreams = 8;
  const auto header = w.reserve(32);
  const auto directory = w.reserve(kStreams * 12);
  std::uint32_t stream_index = 0;
  auto add_stream = [&](std::uint32_t type, std::uint32_t rva, std::uint32_t size) {
    // An entry is type, size and offset, 4 bytes each: with the directory at 32, the third starts
    // at 56.
    const auto entry = directory + stream_index++ * 12;
    w.u32(entry, type);
    w.location(entry + 4, size, rva);
  };

  // Thread contexts and stacks first, so the lists can point at them.
  struct Placed {
    std::uint32_t context = 0, stack = 0;
  };
  // Indexed like p.threads; a stack offset of 0 marks a thread whose stack is empty.
  std::vector<Placed> placed(p.threads.size());
  std::uint32_t crash_context = 0;
  for (std::size_t i = 0; i < p.threads.size(); ++i) {
    placed[i].context = write_context(w, p.threads[i].cpu);
    if (!p.threads[i].stack.empty()) placed[i].stack = w.append(p.threads[i].stack, 16);
    // Stays 0 when the crashing thread is not in the snapshot. No real context can have that
    // offset, since the header lies there.
    if (p.threads[i].tid == p.crash_tid) crash_context = placed[i].context;
  }

  const auto thread_list = w.reserve(4 + p.threads.size() * 48);
  w.u32(thread_list, static_cast<std::uint32_t>(p.threads.size()));
  for (std::size_t i = 0; i < p.threads.size(); ++i) {
    const auto& t = p.threads[i];
    const auto at = thread_list + 4 + static_cast<std::uint32_t>(i * 48);
    w.u32(at, static_cast<std::uint32_t>(t.tid));
    // The stack's start address and the location after it form one memory descriptor, the same
    // shape the memory list uses below.
    w.u64(at + 24, t.stack_start);
    w.location(at + 32, static_cast<std::uint32_t>(t.stack.size()), placed[i].stack);
    w.location(at + 40, kContextAmd64Size, placed[i].context);
  }
  add_stream(kThreadListStream, thread_list, 4 + static_cast<std::uint32_t>(p.threads.size() * 48));

  // Module names and build ids, then the list (108 bytes per module).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> names_and_ids;
  for (const auto& m : p.modules) {
    const auto name = w.string(m.path);
    std::uint32_t cv = 0;
    if (!m.build_id.empty()) {
      // The signature, then the raw id: a 20-byte id makes a 24-byte record, the size given in the
      // module entry below.
      std::string record(4, '\0');
      std::memcpy(record.data(), &kElfBuildIdSignature, 4);
      cv = w.append(record + m.build_id);
    }
    names_and_ids.emplace_back(name, cv);
  }
  const auto module_list = w.reserve(4 + p.modules.size() * 108);
  w.u32(module_list, static_cast<std::uint32_t>(p.modules.size()));
  for (std::size_t i = 0; i < p.modules.size(); ++i) {
    const auto& m = p.modules[i];
    const auto at = module_list + 4 + static_cast<std::uint32_t>(i * 108);
    w.u64(at, m.base);
    w.u32(at + 8, static_cast<std::uint32_t>(m.size));
    w.u32(at + 20, names_and_ids[i].first);
    w.u32(at + 24, 0xfeef04bd);  // fixed-file-info signature; the version fields stay zero
    if (names_and_ids[i].second)
      w.location(at + 76, 4 + static_cast<std::uint32_t>(m.build_id.size()), names_and_ids[i].second);
  }
  add_stream(kModuleListStream, module_list, 4 + static_cast<std::uint32_t>(p.modules.size() * 108));

  // Memory: the thread stacks, pointing at the bytes written above.
  std::uint32_t ranges = 0;
  // Must skip the same threads as the loop below, which numbers its entries with r rather than i:
  // if the second of three stacks is empty, the third thread takes entry 1.
  for (const auto& t : p.threads) ranges += t.stack.empty() ? 0 : 1;
  const auto memory_list = w.reserve(4 + ranges * 16);
  w.u32(memory_list, ranges);
  std::uint32_t r = 0;
  for (std::size_t i = 0; i < p.threads.size(); ++i) {
    if (p.threads[i].stack.empty()) continue;
    const auto at = memory_list + 4 + r++ * 16;
    w.u64(at, p.threads[i].stack_start);
    w.location(at + 8, static_cast<std::uint32_t>(p.threads[i].stack.size()), placed[i].stack);
  }
  add_stream(kMemoryListStream, memory_list, 4 + ranges * 16);

  // Thread id and padding take 8 bytes, the exception record 152, and the context's location the
  // last 8.
  const auto exception = w.reserve(168);
  w.u32(exception, static_cast<std::uint32_t>(p.crash_tid));
  // The signal number takes the place of the exception code, and its si_code that of the flags.
  w.u32(exception + 8, static_cast<std::uint32_t>(p.signo));
  w.u32(exception + 12, static_cast<std::uint32_t>(p.code));
  w.u64(exception + 24, p.fault_address);
  // Size and offset are both 0 when the crashing thread was not found.
  w.location(exception + 160, crash_context ? kContextAmd64Size : 0, crash_context);
  add_stream(kExceptionStream, exception, 168);

  const auto& s = p.system;
  const auto csd = w.string(s.kernel);
  const auto system = w.reserve(56);
  w.u16(system, kArchitectureAmd64);
  w.u16(system + 2, s.cpu_family);
  w.u16(system + 4, s.cpu_model_stepping);
  w.u8(system + 6, s.processors);
  w.u8(system + 7, 1);  // a workstation
  w.u32(system + 8, s.kernel_major);
  w.u32(system + 12, s.kernel_minor);
  w.u32(system + 16, s.kernel_patch);
  w.u32(system + 20, kPlatformLinux);
  w.u32(system + 24, csd);
  for (int i = 0; i < 3; ++i) w.u32(system + 32 + i * 4, s.vendor[i]);
  w.u32(system + 44, s.version_information);
  w.u32(system + 48, s.feature_information);
  w.u32(system + 52, s.amd_extended_features);
  add_stream(kSystemInfoStream, system, 56);

  // An empty text still gets its directory entry, with size 0, so the stream count does not vary.
  for (auto [type, text] : {std::pair{kLinuxMaps, &p.maps}, {kLinuxProcStatus, &p.status}, {kLinuxCmdLine, &p.cmdline}})
    add_stream(type, w.append(*text), static_cast<std::uint32_t>(text->size()));

  // Filled last because stream_index is final only now; the checksum and flags stay zero.
  w.u32(header, kMinidumpSignature);
  w.u32(header + 4, kMinidumpVersion);
  w.u32(header + 8, stream_index);
  w.u32(header + 12, directory);
  w.u32(header + 20, p.time);
  return w.take();
}

}  // namespace quenzar::crash
