// The report client: the bounded queue, the transport thread posting envelopes with libcurl, flush
// with a limit, the process-wide tags and the active client.
#include "platform/reports/client.hpp"

#include "platform/base/thread.hpp"
#include "platform/log/log.hpp"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quenzar::reports {

namespace {

// Accepts error events from any thread and posts them one at a time from a single transport
// thread. Client::capture stamps an event with the current tags and time and queues it under the
// mutex; Impl::run takes the front item, has Impl::send build and post it with the mutex released,
// then calls its callback. The busy flag stands for the item that has left the queue but is not
// finished, which is what lets flush tell an empty queue from completed work. The process-wide
// tags and the active client live outside any Client.
constexpr const char* kLog = "quenzar_reports";

struct Queued {
  Event event;
  Scope report_scope;
  // A shared snapshot, not a copy: set_tag replaces the map instead of changing it while this
  // pointer holds it.
  std::shared_ptr<const TagMap> tags;
  std::chrono::system_clock::time_point at;
  DeliveryCallback done;
};

// Claiming the full size tells libcurl the data was consumed; a smaller number would fail the
// transfer. Without this function the answer would go to standard output.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// libcurl does not copy the list, so this object must outlive the transfer that uses it.
struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

struct ProcessScope {
  std::mutex mutex;
  std::shared_ptr<TagMap> tags = std::make_shared<TagMap>();
};

ProcessScope& process_scope() {
  static auto* scope = new ProcessScope();  // never destroyed: reports may be captured while the process ends
  return *scope;
}

}  // namespace

struct Client::Impl {
  ClientOptions options;
  Dsn dsn;
  Sender sender;

  std::mutex mutex;
  std::condition_variable wake;     // the transport thread waits for work
  std::condition_variable drained;  // flush() waits for an empty queue
  std::deque<Queued> queue;
  bool busy = false;
  bool stopping = false;
  // Atomic because the progress callback reads it during a transfer, when the mutex is not held.
  std::atomic<bool> abort{false};
  base::Thread thread;

  void run();
  Delivery send(const Queued& item);
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Client>> Client::create(ClientOptions options) {
  auto parsed = parse_dsn(options.dsn);
  if (!parsed) return parsed.error().context("invalid DSN");
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto impl = std::make_unique<Impl>();
  impl->dsn = std::move(parsed).value();
  // Copies the strings before the next line moves options away; the order matters.
  impl->sender = Sender{options.dsn, options.release, options.environment};
  impl->options = std::move(options);
  // With a limit of 0 the test size() >= 0 in capture would refuse every event.
  if (impl->options.queue_limit == 0) impl->options.queue_limit = 1;
  // The Impl stays at this heap address when its unique_ptr moves into the Client, so the thread
  // may keep the raw pointer.
  Impl* raw = impl.get();
  auto thread = base::start_thread({"error-reports", base::kPlainThreadStack}, [raw](std::stop_token) { raw->run(); });
  if (!thread) return thread.error().context("cannot start the error-report thread");
  raw->thread = std::move(*thread);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() {
  {
    // Changing stopping under the mutex keeps the thread from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->abort = true;
  impl_->wake.notify_all();
  impl_->thread.join();
}

bool Client::capture(Event event, Scope report_scope, DeliveryCallback done) {
  Queued item{std::move(event), std::move(report_scope), process_tags(), std::chrono::system_clock::now(),
              std::move(done)};
  {
    std::lock_guard lock(impl_->mutex);
    // Only waiting items count: with a limit of 32, one more may be in flight, 33 in all.
    if (impl_->stopping || impl_->queue.size() >= impl_->options.queue_limit) {
      log::debug(kLog, "error reports: queue full, report dropped");
      return false;
    }
    impl_->queue.push_back(std::move(item));
  }
  impl_->wake.notify_one();
  return true;
}

bool Client::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  // During a delivery callback busy is still set, so a flush called from one cannot succeed and
  // waits out its limit.
  return impl_->drained.wait_for(lock, limit, [&] { return impl_->queue.empty() && !impl_->busy; });
}

const ClientOptions& Client::options() const { return impl_->options; }

void Client::Impl::run() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return stopping || !queue.empty(); });
    // Stopping wins over queued work: items still waiting are cleared after the loop and their
    // callbacks are not called.
    if (stopping) break;
    Queued item = std::move(queue.front());
    queue.pop_front();
    busy = true;
    // Sending and the callback run unlocked, so other threads can queue meanwhile and a callback
    // may itself call capture.
    lock.unlock();
    Delivery result = send(item);
    if (!result.delivered)
      log::debug(kLog, "error reports: report not delivered: {}",
                 result.http_status ? "status " + std::to_string(result.http_status) : result.error);
    if (item.done) item.done(result);
    lock.lock();
    busy = false;
    if (queue.empty()) drained.notify_all();
  }
  queue.clear();
  busy = false;
  drained.notify_all();
}

Delivery Client::Impl::send(const Queued& item) {
  Scope scope;
  scope.tags = *item.tags;
  // Applied second, so the report wins: a process tag "a"="1" and a report tag "a"="2" send "2".
  scope.apply(item.report_scope);
  const std::string id = new_event_id();
  const auto payload = event_payload(item.event, scope, sender, id, item.at);
  const std::string body = envelope_body(id, sender, payload, item.event.attachments, std::chrono::system_clock::now());

  Delivery result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = "cannot create a transfer";
    return result;
  }
  Headers headers;
  headers.add("Content-Type: application/x-sentry-envelope");
  headers.add("X-Sentry-Auth: " + dsn.auth_header(kClientName));
  headers.add("Expect:");  // large dumps: no round trip waiting for "100 Continue"
  const std::string url = dsn.envelope_url();
  const std::string& proxy = dsn.scheme == "https" ? options.https_proxy : options.http_proxy;
  const long verify = options.verify_certificates ? 1L : 0L;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kClientName);
  // libcurl keeps only the pointer, so body must live until the transfer ends. The explicit size
  // matters because attachments may contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" turns libcurl's environment lookup off
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.send_timeout.count()));
  // Keeps libcurl from using signals for timeouts, which would affect the whole multithreaded
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify);
  // The value 2 demands that the certificate match the host name.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  // libcurl calls the progress function below only while this option is 0.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort);
  // A non-zero return ends the transfer with an error, which is how the destructor cuts a request
  // short. The plus sign turns the lambda into the plain function pointer that a variadic call
  // needs.
  curl_easy_setopt(
      curl, CURLOPT_XFERINFOFUNCTION, +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
      });

  CURLcode rc = curl_easy_perform(curl);
  // Success here means only that an answer came: a 429 leaves delivered false, http_status 429 and
  // error empty.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.http_status);
    result.delivered = result.http_status >= 200 && result.http_status < 300;
  } else {
    result.error = curl_easy_strerror(rc);
  }
  curl_easy_cleanup(curl);
  return result;
}

void set_tag(const std::string& key, const std::string& value) {
  ProcessScope& scope = process_scope();
  std::lock_guard lock(scope.mutex);
  // New shares are handed out under this same mutex, so the count cannot rise between the test and
  // the write. If it falls meanwhile, the only cost is a needless copy.
  if (scope.tags.use_count() > 1) scope.tags = std::make_shared<TagMap>(*scope.tags);
  (*scope.tags)[key] = value;
}

std::shared_ptr<const TagMap> process_tags() {
  ProcessScope& scope = process_scope();
  std::lock_guard lock(scope.mutex);
  return scope.tags;
}

namespace {
std::atomic<Client*> g_client{nullptr};
}

// Installing an empty pointer makes active_client return nullptr again.
Client* install_client(std::unique_ptr<Client> client) {
  Client* raw = client.release();
  Client* old = g_client.exchange(raw);
  // A replaced client may still be in use by another thread; it stays alive with the process.
  (void)old;
  return raw;
}

Client* active_client() { return g_client.load(); }

}  // namespace quenzar::reports
