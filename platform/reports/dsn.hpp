#pragma once
// The address of an error-report project: https://public_key@host[:port][/prefix]/project_id, the
// key 32 hexadecimal digits, the port 1 to 65535. The build's check of its setting
// (apps/desktop/crash/report_dsn.cmake) applies the same rules.
// Errors: parse_dsn names what is wrong with the text. Threading: plain values, no shared state.
#include "platform/base/result.hpp"

#include <string>
#include <string_view>

namespace quenzar::reports {

struct Dsn {
  std::string text;    // the DSN as given
  std::string scheme;  // "https"
  std::string public_key;
  std::string host;    // a name, an IPv4 address or a bracketed IPv6 address
  std::string port;    // empty: the scheme's default
  std::string prefix;  // path before the project id: "" or "/a/b"
  std::string project_id;

  // Where envelopes are posted: <scheme>://<host>[:<port>]<prefix>/api/<project_id>/envelope/
  std::string envelope_url() const;
  // The value of the X-Sentry-Auth header.
  std::string auth_header(std::string_view client_name) const;
};

// A DSN goes into a request line and a header: anything outside a narrow character set is
// refused rather than escaped, so a bad build setting cannot inject a header.
Result<Dsn> parse_dsn(std::string_view text);

}  // namespace quenzar::reports
