#pragma once
// Minidumps that a failed upload left in the dump directory: the next start sends them in the
// background (the newest kMaxLeftDumps, none older than kMaxLeftDumpAge), one after another, and
// removes each once the service has accepted it; those past the bounds are removed and named in
// a WARN line. A dump another process is still writing or sending is left to it.
// Errors: logged; a dump the service did not accept stays for the next start, and so do the rest.
// Threading: the sending runs on a thread of its own and waits for each delivery, bounded by the
// client's own time limits.
#include "platform/reports/client.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quenzar::crash_reports {

inline constexpr std::size_t kMaxLeftDumps = 5;
inline constexpr std::chrono::hours kMaxLeftDumpAge{24 * 14};
// Far above any dump the writer makes (stacks are bounded), far below what would hurt to hold.
inline constexpr std::size_t kMaxDumpBytes = 256u << 20;

// The report that carries one minidump: the reporter's own and a resent one alike.
reports::Event minidump_event(const std::string& file_name, std::string bytes);

// Sends what the open dump directory holds, as above, through `client`; `now_ms` judges the ages.
// Takes `dir_fd` over: it is closed once no delivery needs it any more.
void send_left_dumps(int dir_fd, reports::Client& client, std::int64_t now_ms);

// The set-up step: send_left_dumps on a thread of its own, when there is a client and a dump
// directory.
void start_sending_left_dumps();

}  // namespace quenzar::crash_reports
