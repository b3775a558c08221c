// /proc as the meeting detector reads it: a process's entry name, its comm, its command line and
// its executable link, all chosen by other programs. The input builds one entry of a /proc look-alike
// (a folder per run); checked: an identity is read exactly for a process-id entry with a UTF-8
// comm, and holds the entry's number; its names are UTF-8, non-empty, sorted and unique, and include
// the comm; it is a browser's helper exactly when an argument says so; a table scan, with or without
// what an earlier scan kept, finds the same identity; and a known program is a candidate exactly
// when one of its names matches it.
#include "fuzz/check.hpp"
#include "fuzz/temp_dir.hpp"

#include "apps/desktop/detection/process_scan.hpp"
#include "platform/base/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

namespace {

using namespace quenzar;
using namespace quenzar::detection;
namespace fs = std::filesystem;

struct Setup {
  fuzz::TempDir root{"fuzz-proc"};
};

Setup& setup() {
  static Setup s;
  return s;
}

std::optional<std::uint32_t> entry_pid(std::string_view entry) {
  if (entry.starts_with('+')) entry.remove_prefix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), v);
  if (entry.empty() || ec != std::errc() || p != entry.data() + entry.size()) return std::nullopt;
  return v;
}

std::string show(const std::optional<ProcessIdentity>& id) {
  if (!id) return "nothing";
  std::string out = fmt::format("pid {} helper {}:", id->pid, id->is_child_process);
  for (const auto& n : id->names) out += fmt::format(" {:?}", n);
  return out;
}

}  // namespace

QZ_FUZZ_SET_UP(setup())

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // the entry's name, its comm, its executable link (none when empty), its command line (NULs and all)
  const auto f = fuzz::fields(fuzz::as_text(data, size), 4);
  const fs::path& root = setup().root.path;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path(), ec);

  // A name that could leave the folder is kept out; what it would test is the number check.
  const bool safe_name =
      !f[0].empty() && f[0].size() <= 200 && f[0].find('/') == std::string_view::npos && f[0] != "." && f[0] != "..";
  const std::string entry = safe_name ? std::string(f[0]) : std::string(1, '1');
  const fs::path dir = root / entry;
  fs::create_directory(dir);
  std::ofstream(dir / "comm", std::ios::binary) << f[1];
  std::ofstream(dir / "cmdline", std::ios::binary) << f[3];
  const std::string exe(f[2]);
  const bool has_exe = !exe.empty() && exe.find('\0') == std::string::npos && exe.size() < 4096 &&
                       ::symlink(exe.c_str(), (dir / "exe").c_str()) == 0;

  const auto id = read_proc_identity(root.string(), entry);
  std::string comm(f[1]);
  while (comm.ends_with('\n')) comm.pop_back();
  const auto pid = entry_pid(entry);
  FUZZ_CHECK(id.has_value() == (pid && base::is_valid_utf8(comm)), "entry {:?} comm {:?}: {}", entry, comm, show(id));
  if (!id) return 0;
  FUZZ_CHECK(id->pid == *pid, "entry {:?} read as {}", entry, show(id));
  for (std::size_t i = 0; i < id->names.size(); ++i) {
    FUZZ_CHECK(!id->names[i].empty() && base::is_valid_utf8(id->names[i]), "{}", show(id));
    if (i) FUZZ_CHECK(id->names[i - 1] < id->names[i], "names not sorted or repeated: {}", show(id));
  }
  if (!comm.empty())
    FUZZ_CHECK(std::find(id->names.begin(), id->names.end(), comm) != id->names.end(), "comm {:?} missing: {}", comm,
               show(id));
  bool helper = false;
  if (has_exe) {
    for (std::size_t i = 0; i < f[3].size();) {
      std::size_t end = f[3].find('\0', i);
      if (end == std::string_view::npos) end = f[3].size();
      const std::string arg = base::to_utf8_lossy(f[3].substr(i, end - i));
      helper = helper || arg.starts_with("--type=") || arg == "-contentproc";
      i = end + 1;
    }
  }
  FUZZ_CHECK(id->is_child_process == helper, "helper {} expected {}: {}", id->is_child_process, helper, show(id));

  const auto table = read_process_table(root.string());
  ProcessCache cache;
  const auto first = read_process_table(root.string(), &cache);
  const auto again = read_process_table(root.string(), &cache);
  for (const auto* scan : {&table, &first, &again}) {
    FUZZ_CHECK(scan->size() == 1 && scan->front().names == id->names && scan->front().pid == id->pid &&
                   scan->front().is_child_process == id->is_child_process,
               "a scan finds {} entries for {}", scan->size(), show(id));
  }

  const auto candidates = find_candidates({*id});
  for (const auto& known : known_processes()) {
    const bool matches = std::any_of(id->names.begin(), id->names.end(),
                                     [&](const std::string& n) { return comm_name_matches(n, known.key); });
    const bool listed =
        std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.key == known.key; });
    FUZZ_CHECK(matches == listed, "{}: matches {}, listed {}", known.key, matches, listed);
  }
  return 0;
}
