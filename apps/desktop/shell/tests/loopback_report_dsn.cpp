// The test build of the shipped program reports to a loopback fake service on a fixed port (its
// test runs in a network namespace of its own). Linked instead of the configured address.
#include "apps/desktop/crash/error_reporting.hpp"

namespace quenzar::crash_reports {

std::string_view built_in_dsn() { return "https://0123456789abcdef0123456789abcdef@127.0.0.1:9443/42"; }

}  // namespace quenzar::crash_reports
