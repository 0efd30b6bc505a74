// The HTTP client: one coroutine implementation on Beast, awaited by the worker and run to
// completion on a private io_context by the one-shot commands.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelvo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Limits that apply separately to setting up a connection (name lookup, TCP, TLS),
// to each write and to each read. There is no limit on a whole exchange.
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

// Every failure of an exchange is one of these three.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// No connection could be set up: refused, unreachable, name not resolved, TLS handshake
// or certificate failure, unsupported scheme or malformed URL.
class ConnectError : public HttpError {
 public:
  using HttpError::HttpError;
};
// One of the time limits passed.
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

// A client that lives on an executor. With keep_alive it reuses idle connections per
// scheme, host and port between requests; several requests may be in flight at once.
// Redirects are never followed: a 3xx is returned as it is. HTTPS verifies the peer
// against the system's CA store, with SNI and a host-name check.
class Client {
 public:
  Client(boost::asio::any_io_executor executor, Timeouts timeouts, bool keep_alive);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  boost::asio::awaitable<Response> request(Request req);

  // Closes idle connections; later requests fail with TransportError.
  void close();
  bool closed() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One request on a private io_context, blocking until it is answered or fails.
Response fetch(Request req, Timeouts timeouts);

// Reads one response from the bytes a connection delivered before it closed, as every
// exchange reads its answer: the response, or TransportError when the bytes do not make
// a whole one. For checking the reading alone, without a connection.
Response parse_response(std::string_view bytes, bool head_request = false);

// RFC 3986 percent-encoding of one path segment or query value: everything but the
// unreserved characters A-Z a-z 0-9 - . _ ~ is encoded ("/" as %2F, a blank as %20).
std::string percent_encode(std::string_view component);

// For the servers: after a failed accept (out of descriptors, a connection reset before it
// was taken) wait a moment before the next one, or the waiting connection fails again and
// again at full speed.
boost::asio::awaitable<void> pause_after_failed_accept();

}  // namespace zelvo::http
