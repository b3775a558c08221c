#pragma once
// The daemon's health record, daemon-health.json in the data directory: how many daemon starts
// failed in a row since the last healthy start or repair. It outlives the program.
// Errors: none reach the caller; a missing, unreadable or invalid record reads as 0 and a failed
// write is dropped. Threading: any thread; reads and writes block on the disk.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quenzar::daemon {

struct DaemonHealthState {
  std::uint32_t consecutive_failed_starts = 0;
};

// data_dir()/"daemon-health.json".
std::filesystem::path daemon_health_path();

// {"consecutive_failed_starts":N}: compact, no final line break.
std::string health_record_text(std::uint32_t count);

// The count in the record's text: that object (other members ignored) or an array of exactly
// one element; the count must be an integer from 0 to 2^32-1. Anything else gives 0.
std::uint32_t parse_failed_start_count(std::string_view text);

// Replaces the record whole (a private 0600 file; the data directory is created 0700).
void write_daemon_health(const std::filesystem::path& path, std::uint32_t count);
void write_daemon_health(std::uint32_t count);

std::uint32_t load_failed_start_count(const std::filesystem::path& path);
std::uint32_t load_failed_start_count();

}  // namespace quenzar::daemon
