#pragma once
// What a minidump holds, gathered from the crashed process, and its byte layout (MDMP: header,
// stream directory, then the streams; little-endian, 4-byte packing). Errors: none; what could not
// be read is left out. Threading: plain values, no shared state.
#include "platform/crash/src/cpu_state.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quenzar::crash {

// Stream types: the standard ones, and the Linux ones by their customary numbers.
enum StreamType : std::uint32_t {
  kThreadListStream = 3,
  kModuleListStream = 4,
  kMemoryListStream = 5,
  kExceptionStream = 6,
  kSystemInfoStream = 7,
  kLinuxProcStatus = 0x47670004,
  kLinuxCmdLine = 0x47670006,
  kLinuxMaps = 0x47670009,
};

inline constexpr std::uint32_t kMinidumpSignature = 0x504d444d;  // "MDMP"
inline constexpr std::uint32_t kMinidumpVersion = 0xa793;
inline constexpr std::uint32_t kContextAmd64Full = 0x0010000b;  // control, integer, floating point
inline constexpr std::uint32_t kContextAmd64Size = 1232;
inline constexpr std::uint32_t kElfBuildIdSignature = 0x4270454c;  // "BpEL"
inline constexpr std::uint16_t kArchitectureAmd64 = 9;
inline constexpr std::uint32_t kPlatformLinux = 0x8201;

struct ThreadSnapshot {
  pid_t tid = 0;
  CpuState cpu;
  std::uint64_t stack_start = 0;  // address of stack[0]
  std::string stack;              // bytes read from the process; empty when unreadable
};

struct ModuleSnapshot {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::string path;
  std::string build_id;  // raw bytes of the GNU build-id note; empty when the file has none
};

struct SystemSnapshot {
  std::uint8_t processors = 1;
  std::uint16_t cpu_family = 0, cpu_model_stepping = 0;
  std::uint32_t vendor[3] = {};
  std::uint32_t version_information = 0, feature_information = 0, amd_extended_features = 0;
  std::uint32_t kernel_major = 0, kernel_minor = 0, kernel_patch = 0;
  std::string kernel;  // "Linux <release> <version> <machine>"
};

struct ProcessSnapshot {
  pid_t pid = 0;
  pid_t crash_tid = 0;
  int signo = 0;
  int code = 0;
  std::uint64_t fault_address = 0;
  std::uint32_t time = 0;               // seconds since 1970
  std::vector<ThreadSnapshot> threads;  // the crashing thread among them
  std::vector<ModuleSnapshot> modules;
  SystemSnapshot system;
  std::string maps, status, cmdline;  // the /proc files as read
};

SystemSnapshot read_system_snapshot();

// The whole file. Never fails: what could not be read is simply absent.
std::string serialize_minidump(const ProcessSnapshot& snapshot);

}  // namespace quenzar::crash
