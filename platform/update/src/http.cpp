// The updater's HTTPS GET with libcurl: https-only URLs and redirects, time and speed limits, and a
// size cap on the body handed to the sink.
#include "platform/update/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

namespace quenzar::update {

namespace {

// Both public entry points call this first, possibly from several threads at once; call_once makes
// the others wait until libcurl is initialised.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// State shared between https_get and on_body. It lives on https_get's stack and only borrows the
// handle and sink, which is enough because the transfer runs entirely inside curl_easy_perform.
struct Transfer {
  CURL* handle;
  const BodySink* sink;
  std::uint64_t max_bytes;
  std::uint64_t received = 0;
  std::optional<Error> stopped;  // why the write callback ended the transfer
};

// libcurl treats a return value other than the number of bytes offered as a failure and ends with
// CURLE_WRITE_ERROR. Each refusal therefore stores its reason in `stopped` before returning 0, and
// https_get turns that reason into the error text.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    t.stopped = fail(fmt::format("answered HTTP {}, not 200", status));
    return 0;
  }
  // The piece is counted before it is passed on, so the sink never gets bytes beyond the cap. With
  // a limit of 100, pieces of 60 and 50 deliver the first and refuse the second at 110; exactly
  // 100 is accepted.
  t.received += n;
  if (t.received > t.max_bytes) {
    t.stopped = fail(fmt::format("the answer is larger than the limit of {} bytes", t.max_bytes));
    return 0;
  }
  auto r = (*t.sink)(std::string_view(data, n));
  if (!r.ok()) {
    t.stopped = r.error();
    return 0;
  }
  return n;
}

}  // namespace

bool is_https_url(std::string_view url) {
  global_init();
  // The flags are 0, so libcurl does not guess a scheme: "example.com/x" is refused rather than
  // completed.
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  // The order of the && chain matters: scheme and host are read only after both lookups have
  // succeeded.
  bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && std::string_view(scheme) == "https" &&
            *host != '\0';
  curl_free(scheme);
  curl_free(host);
  return ok;
}

Result<Unit> https_get(const std::string& url, const Transport& transport, GetLimits limits, const BodySink& sink) {
  if (!is_https_url(url)) return fail(fmt::format("{} is not an https URL", url));
  global_init();
  std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
  if (!h) return fail("the HTTP client could not be created");
  CURL* c = h.get();
  Transfer transfer{c, &sink, limits.max_bytes, 0, std::nullopt};
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // FOLLOWLOCATION is on, so redirect targets need their own restriction; is_https_url saw only
  // the first URL.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!transport.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, transport.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport.connect_timeout.count()));
  // With the defaults, a transfer that stays under 1024 bytes per second for 60 seconds is
  // abandoned, well before the package's two-hour total.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, transport.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(transport.low_speed_window.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.total.count()));
  // This refuses an answer whose announced length is already too large; the count in on_body holds
  // the same limit when no length is announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for its timeouts, which matters because transfers may run on
  // any thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, transport.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Tested first, so the caller sees the sink's or the cap's own reason instead of libcurl's
  // general write error.
  if (rc == CURLE_WRITE_ERROR && transfer.stopped) return fail(fmt::format("{}: {}", url, transfer.stopped->message()));
  if (rc == CURLE_HTTP_RETURNED_ERROR) return fail(fmt::format("{} answered HTTP {}", url, status));
  if (rc == CURLE_FILESIZE_EXCEEDED)
    return fail(fmt::format("{}: the answer is larger than the limit of {} bytes", url, limits.max_bytes));
  if (rc != CURLE_OK)
    return fail(fmt::format("could not fetch {}: {}", url, *message ? message : curl_easy_strerror(rc)));
  // An answer without a body, such as a 204, never reaches on_body, so its status has to be
  // checked here as well.
  if (status != 200) return fail(fmt::format("{} answered HTTP {}, not 200", url, status));
  return Unit{};
}

Result<std::string> https_get_text(const std::string& url, const Transport& transport, GetLimits limits) {
  std::string body;
  auto r = https_get(url, transport, limits, [&](std::string_view piece) -> Result<Unit> {
    body.append(piece);
    return Unit{};
  });
  // Text gathered before a failure is dropped, so a caller never sees a partial body.
  if (!r.ok()) return r.error();
  return body;
}

}  // namespace quenzar::update
