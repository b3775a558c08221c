// Starts the error-report client from the built-in address and the environment, installs the crash
// handlers, starts the crash reporter process, and is that process when started as it.
#include "apps/desktop/crash/error_reporting.hpp"

#include "apps/desktop/crash/crash_watchdog.hpp"
#include "apps/desktop/crash/left_dumps.hpp"
#include "platform/base/text.hpp"
#include "platform/crash/handler.hpp"
#include "platform/crash/private_dir.hpp"
#include "platform/crash/reporter.hpp"
#include "platform/log/log.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace quenzar::crash_reports {

namespace {

std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (auto v = base::env_text(name); v && !v->empty()) return *v;
  return {};
}

[[noreturn]] void end_reporter(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

const std::string& release_name() {
  static const std::string name = std::string("quenzar-hud@") + QUENZAR_VERSION;
  return name;
}

reports::ClientOptions report_options_from_env(std::string dsn) {
  reports::ClientOptions o;
  o.dsn = std::move(dsn);
  o.release = release_name();
  o.environment = first_set({"SENTRY_ENVIRONMENT"});
  if (o.environment.empty()) o.environment = "production";
  // libcurl itself ignores the upper-case HTTP_PROXY: the client is given both proxies outright.
  o.http_proxy = first_set({"HTTP_PROXY", "http_proxy"});
  o.https_proxy = first_set({"HTTPS_PROXY", "https_proxy"});
  if (o.https_proxy.empty()) o.https_proxy = o.http_proxy;
  o.verify_certificates = base::env_text("SSL_VERIFY").value_or("") != "false";
  return o;
}

void start_error_reports(std::string_view dsn, const std::string& ca_file) {
  if (dsn.empty()) {
    log::debug(kLogTarget, "crash_watchdog: no error-report DSN built in: error reports are off");
    return;
  }
  auto options = report_options_from_env(std::string(dsn));
  options.ca_file = ca_file;
  const bool verify = options.verify_certificates;
  auto created = reports::Client::create(std::move(options));
  if (!created) {
    log::warn(kLogTarget, "crash_watchdog: error reports are off: {}", created.error().full());
    return;
  }
  reports::install_client(std::move(created).value());
  // Said by the program only: its reporter process starts the same way and would say it again.
  if (!verify && !started_as_crash_reporter())
    log::warn(
        kLogTarget,
        "crash_watchdog: SSL_VERIFY is \"false\": error reports are sent without checking the service's certificate");
}

void set_component_tag(const std::string& value) { reports::set_tag("component", value); }

bool started_as_crash_reporter() { return std::getenv(crash::kReporterMarker) != nullptr; }

void serve_as_crash_reporter() {
  const char* marker = std::getenv(crash::kReporterMarker);
  // Started as /proc/self/exe, the process would be listed as "exe".
  prctl(PR_SET_NAME, "crash-reporter", 0, 0, 0);
  reports::set_tag("event.process", "crash-reporter");

  auto channel = crash::reporter_channel(marker ? marker : "");  // no marker: refused as any bad one
  if (!channel) {
    log::error(kLogTarget, "crash_watchdog: crash reporter: {}", channel.error().full());
    end_reporter(1);
  }
  if (!*channel) {
    log::debug(kLogTarget, "crash_watchdog: crash reporter: the program has already ended");
    end_reporter(0);
  }
  auto dir_path = crash::crash_dump_dir();
  if (!dir_path) {
    log::error(kLogTarget, "crash_watchdog: crash reporter: no cache or runtime directory for minidumps");
    end_reporter(1);
  }
  auto dir = crash::open_private_dir(*dir_path);
  if (!dir) {
    log::error(kLogTarget, "crash_watchdog: crash reporter: {}", dir.error().full());
    end_reporter(1);
  }
  const int dir_fd = *dir;
  reports::Client* client = reports::active_client();

  crash::serve_crash_requests(
      **channel, dir_fd, [] { return reports::new_event_id() + crash::kDumpSuffix; },
      [client](const crash::DumpWritten& dump) {
        // Without a client, or when the upload fails, the dump stays for the program's next start.
        if (!client) return;
        auto data = dump.file->read(kMaxDumpBytes);
        if (!data) return;
        client->capture(minidump_event(dump.file_name, std::move(*data)), {},
                        [file = dump.file](const reports::Delivery& d) {
                          if (d.delivered) (void)file->remove();
                        });
      });
  // The program has gone. What it left to send still goes out, within the client's own limits.
  if (client) {
    const auto& o = client->options();
    client->flush(o.connect_timeout + o.send_timeout);
  }
  end_reporter(0);
}

void install_native_crash_handlers(std::string_view dsn) {
  if (dsn.empty() || started_as_crash_reporter()) return;
  // A failure is said when the reporter would start, which then does not.
  (void)crash::install_crash_handlers();
}

void start_native_crash_reporter(std::chrono::milliseconds wait_limit) {
  if (!reports::active_client()) {
    log::debug(kLogTarget, "crash_watchdog: no error-report client: native crash reporter not started");
    return;
  }
  if (auto installed = crash::install_crash_handlers(); !installed) {
    log::warn(kLogTarget, "crash_watchdog: failed to start native crash reporter: {}", installed.error().full());
    return;
  }
  // The running executable itself, even if its file has been replaced since it started.
  auto spawned = crash::spawn_reporter("/proc/self/exe", {program_invocation_name});
  if (!spawned) {
    log::warn(kLogTarget, "crash_watchdog: failed to start native crash reporter: {}", spawned.error().full());
    return;
  }
  const crash::ReporterProcess reporter = *spawned;
  if (auto connected = crash::connect_crash_reporter({reporter.channel_fd, reporter.pid, wait_limit}); !connected) {
    log::warn(kLogTarget, "crash_watchdog: failed to start native crash reporter: {}", connected.error().full());
    close(reporter.channel_fd);  // the reporter sees its program gone and ends
    return;
  }
  // The channel stays open until the process ends: the reporter lives exactly as long as we do.
}

}  // namespace quenzar::crash_reports
