#pragma once
// The error-report client: events go into a bounded queue and one transport thread posts them
// as envelopes over HTTPS (libcurl), so no caller ever waits for the network.
// Errors: create() names a bad DSN or a transport thread that cannot start; a report that cannot
// be delivered is logged at DEBUG and handed to its callback, never retried. Threading: every
// member and free function is safe from any thread; callbacks run on the transport thread.
#include "platform/base/result.hpp"
#include "platform/reports/dsn.hpp"
#include "platform/reports/event.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quenzar::reports {

struct ClientOptions {
  std::string dsn;
  std::string release;
  std::string environment = "production";
  // Proxy URLs by the DSN's scheme; empty: a direct connection. They are always passed to
  // libcurl explicitly, so its own reading of the environment never applies.
  std::string http_proxy;
  std::string https_proxy;
  bool verify_certificates = true;
  std::string ca_file;  // trusted roots in one PEM file; empty: the system's
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds send_timeout{30'000};  // the whole request, connection included
  std::size_t queue_limit = 32;
};

struct Delivery {
  bool delivered = false;  // the service answered 2xx
  long http_status = 0;    // 0: no answer
  std::string error;       // libcurl's text when there was no answer
};
using DeliveryCallback = std::function<void(const Delivery&)>;

class Client {
 public:
  static Result<std::unique_ptr<Client>> create(ClientOptions options);
  ~Client();  // stops the transport thread; a request in flight is abandoned at once
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues one event with the process-wide tags under `report_scope`. Returns at once; false
  // (and the callback is dropped) when the queue is full.
  bool capture(Event event, Scope report_scope = {}, DeliveryCallback done = {});

  // Waits until every queued event has been handled or `limit` has passed; true when drained.
  bool flush(std::chrono::milliseconds limit);

  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process-wide scope's tags. set_tag copies the map first when a queued event still shares
// it, so an event keeps the tags it was captured with.
void set_tag(const std::string& key, const std::string& value);
std::shared_ptr<const TagMap> process_tags();

// The process-wide client: installed once, kept until the process ends (never destroyed, so a
// thread that reports while the process exits never finds it gone). nullptr when none.
Client* install_client(std::unique_ptr<Client> client);
Client* active_client();

}  // namespace quenzar::reports
