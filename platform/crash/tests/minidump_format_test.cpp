// The file layout against the independent reader, and the /proc parsing that feeds it.
#include "platform/crash/src/minidump_layout.hpp"
#include "platform/crash/src/process_reading.hpp"

#include "platform/crash/tests/mdmp_reader.hpp"

#include <gtest/gtest.h>

#include <link.h>
#include <unistd.h>

#include <cstring>

using namespace quenzar::crash;
using namespace quenzar::crash::testing;

namespace {

// Two kinds of test share this file. The first turns a hand-made snapshot of three threads and two
// modules into a dump with serialize_minidump, and compares what the Minidump reader returns with
// the same constants. The others give maps text, or the test process's own /proc data and memory,
// to the parsing functions. The snapshot's values depend on each other: the crashed thread's
// instruction pointer must fall inside the first module, and its id must equal crash_tid, or the
// lookups by address and by exception fail.
ProcessSnapshot sample() {
  ProcessSnapshot p;
  p.pid = 4321;
  p.crash_tid = 4322;
  p.signo = 11;
  p.code = 1;
  p.fault_address = 0x10;
  p.time = 1700000000;
  ThreadSnapshot main_thread;
  main_thread.tid = 4321;
  main_thread.cpu.rip = 0x555500001000;
  main_thread.cpu.rsp = 0x7ffd00000f80;
  main_thread.stack_start = 0x7ffd00000f00;
  // The explicit length keeps the embedded null: 10 characters, the null and 5 more make 16. Built
  // from a plain C string, the stack would end after "main-stack" and the test could not notice a
  // writer that stops at a null.
  main_thread.stack = std::string("main-stack\0bytes", 16);
  ThreadSnapshot crashed;
  crashed.tid = 4322;
  crashed.cpu.rip = 0x555500002345;
  crashed.cpu.rsp = 0x7f0000100000;
  crashed.cpu.rbp = 0x7f0000100040;
  crashed.cpu.has_fxsave = true;
  const std::uint32_t mxcsr = 0x1f80;
  // Byte 24 is where the x86 FXSAVE area holds MXCSR. The reader must return this value from the
  // saved block, as no other field of the snapshot carries it.
  std::memcpy(crashed.cpu.fxsave + 24, &mxcsr, 4);
  crashed.stack_start = 0x7f00000fff80;
  crashed.stack = "crash-stack";
  ThreadSnapshot unreadable;  // a thread whose stack could not be read
  unreadable.tid = 4323;
  p.threads = {main_thread, crashed, unreadable};
  // The range runs from 0x555500000000 up to 0x555500005000, so it covers both instruction
  // pointers set above. The build id is raw bytes, hence the length of 4.
  p.modules = {{0x555500000000, 0x5000, "/opt/quenzar/quenzar-hud", std::string("\x01\x02\xab\xcd", 4)},
               {0x7f1000000000, 0x20000, "/tmp/caf\xc3\xa9/\xf0\x9f\x98\x80.so", {}}};
  // This part comes from the machine running the test, so the processor count and version text can
  // only be checked loosely.
  p.system = read_system_snapshot();
  p.maps = "555500000000-555500005000 r-xp 00000000 08:01 42 /opt/quenzar/quenzar-hud\n";
  p.status = "Name:\tquenzar-hud\n";
  // Arguments are separated and ended by nulls: 11 + 1 + 6 + 1 = 19 bytes. The length must count
  // the last null too, since the stream is compared byte for byte.
  p.cmdline = std::string("quenzar-hud\0--flag\0", 19);
  return p;
}

}  // namespace

TEST(MinidumpFormat, EveryStreamReadsBackAsWritten) {
  const ProcessSnapshot p = sample();
  Minidump dump(serialize_minidump(p));
  EXPECT_EQ(dump.version(), 0xa793u);

  auto threads = dump.threads();
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[1].tid, 4322u);
  EXPECT_EQ(threads[1].rip, 0x555500002345u);
  EXPECT_EQ(threads[1].rsp, 0x7f0000100000u);
  EXPECT_EQ(threads[1].rbp, 0x7f0000100040u);
  EXPECT_EQ(threads[1].mxcsr, 0x1f80u);
  EXPECT_EQ(threads[1].context_flags, 0x0010000bu);
  EXPECT_EQ(threads[1].stack_start, 0x7f00000fff80u);
  EXPECT_EQ(threads[1].stack, "crash-stack");
  EXPECT_EQ(threads[0].stack, std::string("main-stack\0bytes", 16));
  // A thread without a stack still appears in the thread list with its id; it is only the memory
  // list below that leaves it out.
  EXPECT_TRUE(threads[2].stack.empty());

  auto memory = dump.memory();
  ASSERT_EQ(memory.size(), 2u);  // the unreadable stack has no range
  EXPECT_EQ(memory[1].first, 0x7f00000fff80u);
  EXPECT_EQ(memory[1].second, "crash-stack");

  auto modules = dump.modules();
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].name, "/opt/quenzar/quenzar-hud");
  EXPECT_EQ(modules[0].base, 0x555500000000u);
  EXPECT_EQ(modules[0].size, 0x5000u);
  EXPECT_EQ(modules[0].build_id, std::string("\x01\x02\xab\xcd", 4));
  EXPECT_EQ(modules[1].name, "/tmp/caf\xc3\xa9/\xf0\x9f\x98\x80.so");  // outside the basic plane too
  EXPECT_TRUE(modules[1].build_id.empty());
  // 0x555500002345 lies 0x2345 bytes into a module of 0x5000. The assertion stops the test before
  // the next line would dereference a null result.
  ASSERT_NE(module_at(modules, threads[1].rip), nullptr);
  EXPECT_EQ(module_at(modules, threads[1].rip)->name, "/opt/quenzar/quenzar-hud");

  auto ex = dump.exception();
  EXPECT_EQ(ex.tid, 4322u);
  // The signal number is stored as the exception code and the snapshot's code as the exception
  // flags, so 11 and 1 must not change places.
  EXPECT_EQ(ex.code, 11u);
  EXPECT_EQ(ex.flags, 1u);
  EXPECT_EQ(ex.address, 0x10u);
  // The exception has its own reference to a context, which must be the crashed thread's and not
  // that of the first thread, whose rip ends in 1000.
  EXPECT_EQ(ex.context_rip, 0x555500002345u);

  auto sys = dump.system();
  EXPECT_EQ(sys.architecture, 9u);
  EXPECT_EQ(sys.platform, 0x8201u);
  EXPECT_GE(sys.processors, 1u);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(sys.csd_version.rfind("Linux ", 0), 0u) << sys.csd_version;

  EXPECT_EQ(dump.raw_stream(0x47670009), p.maps);
  EXPECT_EQ(dump.raw_stream(0x47670004), p.status);
  EXPECT_EQ(dump.raw_stream(0x47670006), p.cmdline);
  EXPECT_FALSE(dump.stream(0x47670007));  // never the environment
}

TEST(ProcessReading, MapsLinesParseWithOrWithoutAPath) {
  // Seven lines give six entries, because the last does not parse and is dropped without ending
  // the parse. The two lines without a path differ in their trailing space, and both must be
  // accepted.
  auto maps = parse_maps(
      "55d0c0000000-55d0c0002000 r--p 00000000 08:01 1234 /usr/bin/quenzar-hud\n"
      "55d0c0002000-55d0c0008000 r-xp 00002000 08:01 1234 /usr/bin/quenzar-hud\n"
      "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n"
      "7f0000021000-7f0000022000 ---p 00000000 00:00 0\n"
      "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]\n"
      "7f2000000000-7f2000001000 r--p 00000000 08:01 99 /home/u/a file (deleted)\n"
      "garbage\n");
  ASSERT_EQ(maps.size(), 6u);
  EXPECT_EQ(maps[0].start, 0x55d0c0000000u);
  // Offsets are read as hexadecimal and inodes as decimal: "00002000" becomes 0x2000, while "1234"
  // stays 1234.
  EXPECT_EQ(maps[1].offset, 0x2000u);
  EXPECT_EQ(maps[1].inode, 1234u);
  EXPECT_TRUE(maps[1].readable);
  EXPECT_EQ(maps[2].path, "");
  EXPECT_FALSE(maps[3].readable);
  EXPECT_EQ(maps[4].path, "[stack]");
  // The path is everything up to the end of the line, inner spaces included; splitting on blanks
  // would cut it to "/home/u/a".
  EXPECT_EQ(maps[5].path, "/home/u/a file (deleted)");
}

TEST(ProcessReading, ModulesSpanTheirFilesMappingsAndSkipPartialDataMappings) {
  auto modules =
      modules_from_maps(parse_maps("1000-3000 r--p 00000000 08:01 7 /usr/lib/libx.so\n"
                                   "3000-8000 r-xp 00002000 08:01 7 /usr/lib/libx.so\n"
                                   "8000-9000 rw-p 00000000 00:00 0 \n"
                                   "9000-a000 rw-p 00007000 08:01 7 /usr/lib/libx.so\n"
                                   "b000-c000 r--p 00004000 08:01 8 /var/cache/fonts.cache\n"
                                   "d000-e000 r--p 00000000 00:05 0 /dev/zero\n"));
  // Six mappings give one module. The cache file is mapped only from offset 0x4000, so its
  // beginning is not in memory, and /dev/zero yields no module either.
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].path, "/usr/lib/libx.so");
  EXPECT_EQ(modules[0].base, 0x1000u);
  // The span goes from the lowest start to the highest end of the library's mappings, 0xa000 -
  // 0x1000 = 0x9000. The anonymous mapping at 0x8000 lies between them and does not split the
  // module.
  EXPECT_EQ(modules[0].size, 0x9000u);
}

namespace {
// Callback for dl_iterate_phdr, which goes on while it gets 0 and stops at any other value. Named
// objects return 0; the executable returns 1 whether or not an id was found, so a missing id shows
// as an empty string in the caller.
int find_own_build_id(dl_phdr_info* info, size_t, void* out) {
  if (info->dlpi_name && info->dlpi_name[0]) return 0;  // the executable comes first, with no name
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    // Segment addresses in the program header are relative to the load address, which differs
    // between runs of a position-independent executable.
    const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const char* name = p + sizeof *nh;
      // Name and descriptor are each padded to a multiple of 4 that their stored sizes leave out:
      // a name size of 5 takes 8 bytes, while "GNU" with its null takes exactly 4.
      const char* desc = name + ((nh->n_namesz + 3) & ~3u);
      if (nh->n_type == NT_GNU_BUILD_ID && std::strcmp(name, "GNU") == 0) {
        *static_cast<std::string*>(out) = std::string(desc, nh->n_descsz);
        return 1;
      }
      p = desc + ((nh->n_descsz + 3) & ~3u);
    }
  }
  return 1;
}
}  // namespace

TEST(ProcessReading, BuildIdOfAMappedImageComesFromItsNotes) {
  std::string expected;
  dl_iterate_phdr(find_own_build_id, &expected);
  ASSERT_FALSE(expected.empty()) << "the test executable has no build id";
  auto modules = modules_from_maps(parse_maps(read_proc_file(getpid(), "maps")));
  ProcessMemory memory(getpid());
  ASSERT_TRUE(memory.ok());
  // readlink adds no terminator. The zeroed buffer and the size reduced by one guarantee a null
  // after the path.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  bool found = false;
  for (const auto& m : modules) {
    if (m.path != exe) continue;
    found = true;
    EXPECT_EQ(build_id_at(memory, m.base), expected);
  }
  // Without this check the test would pass with nothing compared if no module's path equalled the
  // executable's.
  EXPECT_TRUE(found);
  EXPECT_EQ(build_id_at(memory, 0), "");  // nothing mapped there
}

TEST(ProcessReading, EnvironmentRangeHoldsOurEnvironmentStrings) {
  setenv("QUENZAR_RANGE_PROBE", "x", 1);  // a new string lives on the heap, not in the range
  auto range = environment_range(getpid());
  ASSERT_TRUE(range);
  extern char** environ;
  const char* first = nullptr;
  // Finds a string other than the probe, whose name with the equals sign is 20 characters long.
  // The strings are tested rather than the environ array, because setenv may move that array to
  // the heap.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QUENZAR_RANGE_PROBE=", 20) != 0) {
      first = *e;
      break;
    }
  ASSERT_NE(first, nullptr);
  const auto address = reinterpret_cast<std::uintptr_t>(first);
  EXPECT_GE(address, range->start);
  // The end is exclusive, so a string's first byte must lie strictly below it.
  EXPECT_LT(address, range->end);
}
