// The HTTP client: one coroutine implementation on Beast, awaited by the worker and run to
// completion on a private io_context by the one-shot commands. This header holds what
// passes through (requests, answers, failures, the blocking fetch) without Asio; the
// asynchronous Client is in http_client.h.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Limits that apply separately to setting up a connection (name lookup, TCP, a proxy's
// tunnel, TLS), to each write and to each read. A whole exchange, from the first step to the
// last byte of the answer, also ends at twice the read limit: a peer that sends one byte
// just inside each read limit cannot hold a caller for ever.
struct Timeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds read{30000};
  std::chrono::milliseconds write{30000};
  static Timeouts all(std::chrono::milliseconds t) { return {t, t, t}; }
};

struct Response {
  int status = 0;
  Headers headers;  // names as received
  std::string body;
  // The value of the first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

// Every failure of an exchange is one of these three. what() says the cause in the user's
// words (messages.h), naming the peer (for example "127.0.0.1:8000 拒绝连接 (Connection
// refused)"), so that a caller can put it under its own message or into a log line as it
// is. It never holds a password, nor any part of a proxy URL that could not be read.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// No connection could be set up: refused, unreachable, name not resolved, TLS handshake
// or certificate failure, a certificate file that is no regular file, unsupported scheme or
// malformed URL; or the proxy could not be reached, refused the tunnel or asked for
// credentials (407), or its variable names a proxy that cannot be used.
class ConnectError : public HttpError {
 public:
  using HttpError::HttpError;
};
// One of the time limits passed, the whole exchange's included.
class TimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
};
// Anything else: a connection dropped after it was set up, a broken exchange, a closed
// client, a body larger than 8 MiB, or a request refused before anything was sent because
// its target or a header holds a control character.
class TransportError : public HttpError {
 public:
  using HttpError::HttpError;
};

struct Request {
  std::string method = "GET";
  std::string url;  // http://host[:port]/path?query or https://…
  Headers headers;
  std::optional<std::string> body;  // sent with Content-Length when present
};

// One request on a private io_context, blocking until it is answered or fails.
Response fetch(Request req, Timeouts timeouts);

// Reads one response from the bytes a connection delivered before it closed, as every
// exchange reads its answer: the response, or TransportError when the bytes do not make
// a whole one. For checking the reading alone, without a connection.
Response parse_response(std::string_view bytes, bool head_request = false);

// The proxy that a request to `url` goes through, as the environment says, read as curl
// reads it: `no_proxy` (else `NO_PROXY`) first, a list of host names, domain suffixes with or
// without a leading dot, IP addresses or CIDR ranges, each optionally with ":port", or "*"
// for every host (ports compare as numbers, an IPv6 entry may carry a zone, "%25eth0" or
// "%eth0"); then `https_proxy`/`HTTPS_PROXY` for an https target and
// `http_proxy`/`HTTP_PROXY` for an http one (the lower-case name first; the upper-case
// HTTP_PROXY is ignored when REQUEST_METHOD is set, since a CGI server fills it from the
// request's "Proxy:" header); then `all_proxy`/`ALL_PROXY`. An empty variable counts as
// unset. nullopt means a direct connection, also for a URL that cannot be read.
struct ProxySetting {
  std::string url;       // the variable's value, as it is (it may hold a password)
  std::string variable;  // the variable's name, for messages
};
using Environment = std::function<const char*(const char*)>;
std::optional<ProxySetting> proxy_for(std::string_view url, const Environment& env);

// What a 3xx answer says, for callers that report it as an error: "HTTP 307，重定向到
// https://example.org/ (不跟随重定向)", or the same without a Location.
std::string describe_redirect(const Response& response);
inline bool is_redirect(int status) {
  return status >= 300 && status < 400;
}

// RFC 3986 percent-encoding of one path segment or query value: everything but the
// unreserved characters A-Z a-z 0-9 - . _ ~ is encoded ("/" as %2F, a blank as %20).
std::string percent_encode(std::string_view component);

}  // namespace zelvo::http
