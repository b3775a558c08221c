#pragma once
// Error reporting of the program: the error-report client with the built-in DSN and the
// environment's settings, the process-wide `component` tag, and the native crash reporter (the
// same executable started again; a process started that way serves it and never returns).
// Errors: logged (a reporter that cannot start: WARN, and the program goes on). Threading: call
// these on the main thread; the crash handlers before any other thread exists.
#include "platform/reports/client.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace quenzar::crash_reports {

// The value of the `component` tag that names this native program among the report sources.
inline constexpr const char* kComponentTag = "hud-native";

// The DSN chosen when the program was built (the CMake cache setting QUENZAR_ERROR_REPORT_DSN;
// defined in error_report_dsn.cpp.in).
std::string_view built_in_dsn();

// "quenzar-hud@<version>", formatted once.
const std::string& release_name();

// The client's options from the environment: SENTRY_ENVIRONMENT (else "production"),
// HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy (else the HTTP proxy), SSL_VERIFY ("false"
// turns the certificate check off). SENTRY_DSN and SENTRY_RELEASE change nothing.
reports::ClientOptions report_options_from_env(std::string dsn);

// Starts the process-wide client. An empty DSN starts none (said once at DEBUG); a turned-off
// certificate check is said once at WARN. `ca_file` replaces the system's roots (test builds).
void start_error_reports(std::string_view dsn = built_in_dsn(), const std::string& ca_file = {});

// Sets the `component` tag on the process-wide scope.
void set_component_tag(const std::string& value);

// Whether this process is the program's crash reporter: the program starts its own executable
// again with the reporter marker in the environment.
bool started_as_crash_reporter();

// The crash reporter's whole life, once the error-report client has started: tags its reports
// "event.process" = "crash-reporter", serves the program that started it, uploads each minidump,
// and ends the process (status 0 once the program has gone, 1 when it cannot serve).
[[noreturn]] void serve_as_crash_reporter();

// In the program (not in its reporter), with a DSN: installs the crash handlers first thing, so
// that every thread started afterwards (the report client's own among them) has an alternate
// signal stack. Until the reporter is connected a crash ends the program as before.
void install_native_crash_handlers(std::string_view dsn);

// Starts the reporter process and connects the crash handlers to it (installing them if that
// has not been done). Only in the launch that keeps running, and not without an error-report
// client (nobody would collect the dumps). A failure is logged at WARN and start-up goes on.
void start_native_crash_reporter(std::chrono::milliseconds wait_limit = std::chrono::seconds(10));

}  // namespace quenzar::crash_reports
