// The asynchronous HTTP client, for code that runs on an executor; the values it takes and
// gives, its failures and the blocking fetch are in http.h, which needs no Asio.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/http.h"

namespace zelvo::http {

// A client that lives on an executor. With keep_alive it reuses idle connections per
// scheme, host and port (and proxy) between requests; several requests may be in flight at
// once. Redirects are never followed: a 3xx is returned as it is, and callers treat it as an
// error (describe_redirect). HTTPS verifies the peer against the system's CA store (which
// SSL_CERT_FILE and SSL_CERT_DIR replace, read once per client and from regular files only),
// with SNI and a host-name check. Interim answers (1xx but 101) are passed over.
//
// Each request goes through the proxy that the environment names (proxy_for): an http
// target in absolute form, an https target through a CONNECT tunnel, with TLS done with the
// target itself. Credentials in the proxy's URL go as Basic Proxy-Authorization.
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

// For the servers: after a failed accept (out of descriptors, a connection reset before it
// was taken) wait a moment before the next one, or the waiting connection fails again and
// again at full speed.
boost::asio::awaitable<void> pause_after_failed_accept();

}  // namespace zelvo::http
