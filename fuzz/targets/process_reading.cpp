// What the crash reporter reads of a crashed process through /proc: its memory map and the ELF
// notes of the images mapped in its memory. Checked: the map's lines read the same when written
// back in the kernel's form and read again; every module is an absolute file mapped from offset 0,
// listed once, and spans to the end of its file's last mapping; a well-formed image in memory
// gives exactly the build id it carries, behind a note of another kind; and bytes of any kind
// placed where an image would be give a result without a fault.
#include "fuzz/check.hpp"

#include "platform/crash/src/process_reading.hpp"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace {

using namespace quenzar::crash;

std::string kernel_form(const std::vector<Mapping>& maps) {
  std::string out;
  for (const auto& m : maps)
    out += fmt::format("{:x}-{:x} {}--p {:x} 00:00 {} {}\n", m.start, m.end, m.readable ? 'r' : '-', m.offset, m.inode,
                       m.path);
  return out;
}

bool same(const Mapping& a, const Mapping& b) {
  return a.start == b.start && a.end == b.end && a.offset == b.offset && a.inode == b.inode &&
         a.readable == b.readable && a.path == b.path;
}

void check_maps(const std::string& text) {
  const auto maps = parse_maps(text);
  const auto again = parse_maps(kernel_form(maps));
  FUZZ_CHECK(again.size() == maps.size(), "{} mappings read, {} after writing them back", maps.size(), again.size());
  for (std::size_t i = 0; i < maps.size(); ++i)
    FUZZ_CHECK(same(maps[i], again[i]), "mapping {} ({:?}) reads differently written back", i, maps[i].path);

  const auto modules = modules_from_maps(maps);
  std::map<std::string, std::uint64_t> ends;
  for (const auto& mod : modules) {
    FUZZ_CHECK(mod.path.starts_with('/'), "module {:?}", mod.path);
    FUZZ_CHECK(!ends.count(mod.path), "module {:?} listed twice", mod.path);
    const auto first = std::find_if(maps.begin(), maps.end(), [&](const Mapping& m) {
      return m.path == mod.path && m.inode != 0 && m.offset == 0;
    });
    FUZZ_CHECK(first != maps.end() && first->start == mod.base,
               "module {:?} at {:x} does not start at its file's first mapping from offset 0", mod.path, mod.base);
    ends[mod.path] = mod.base + mod.size;
    // Where the kernel's rule holds (every mapping ends after it starts), a module ends where the
    // last of its file's mappings from there on ends.
    if (!std::all_of(maps.begin(), maps.end(), [](const Mapping& m) { return m.start <= m.end; })) continue;
    std::uint64_t end = first->end;
    for (auto m = first; m != maps.end(); ++m)
      if (m->path == mod.path && m->inode != 0 && m->end > mod.base) end = std::max(end, m->end);
    FUZZ_CHECK(ends[mod.path] == end, "module {:?} ends at {:x}, its mappings at {:x}", mod.path, ends[mod.path], end);
  }
}

// A minimal image: the ELF header, a loadable segment and a note segment holding a note of
// another type, then the GNU build-id note.
std::string image(std::string_view build_id, std::string_view other, std::uint32_t other_type) {
  auto note = [](std::uint32_t type, std::string_view desc) {
    Elf64_Nhdr nh{4, static_cast<Elf64_Word>(desc.size()), type};
    std::string out(reinterpret_cast<const char*>(&nh), sizeof nh);
    out.append("GNU\0", 4);
    out.append(desc);
    out.resize((out.size() + 3) & ~std::size_t(3), '\0');
    return out;
  };
  const std::string notes =
      note(other_type == NT_GNU_BUILD_ID ? NT_GNU_BUILD_ID + 1 : other_type, other) + note(NT_GNU_BUILD_ID, build_id);
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_phoff = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 2;
  Elf64_Phdr load{}, notes_ph{};
  load.p_type = PT_LOAD;
  notes_ph.p_type = PT_NOTE;
  notes_ph.p_vaddr = sizeof eh + 2 * sizeof(Elf64_Phdr);
  notes_ph.p_memsz = notes.size();
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  out.append(reinterpret_cast<const char*>(&load), sizeof load);
  out.append(reinterpret_cast<const char*>(&notes_ph), sizeof notes_ph);
  return out + notes;
}

// The build id found at a page-aligned copy of `bytes` in this process's own memory.
std::string build_id_of(const ProcessMemory& memory, std::string_view bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<char> room(bytes.size() + page);
  char* at = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(room.data()) + page - 1) & ~(page - 1));
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return build_id_at(memory, reinterpret_cast<std::uintptr_t>(at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // a memory map, a build id, another note's content, and bytes placed where an image would be
  const auto f = quenzar::fuzz::fields(quenzar::fuzz::as_text(data, size), 4);
  check_maps(std::string(f[0]));

  static const ProcessMemory memory(::getpid());
  FUZZ_CHECK(memory.ok(), "cannot open this process's memory");
  const std::uint32_t other_type = f[2].empty() ? 1 : static_cast<unsigned char>(f[2][0]);
  // (a note segment stays within the reader's 64 KiB bound)
  if (f[1].size() + f[2].size() < 60000) {
    const std::string built = build_id_of(memory, image(f[1], f[2], other_type));
    FUZZ_CHECK(built == f[1], "an image carrying a build id of {} bytes gives {} bytes", f[1].size(), built.size());
  }
  (void)build_id_of(memory, f[3]);
  return 0;
}
