#include "base/http.h"

#include <cctype>
#include <exception>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/text.h"
#include "base/version.h"

namespace zelvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The platform's answers are a few kilobytes; a larger body is refused before it is
// parsed, which would take many times its size in memory.
constexpr std::uint64_t MAX_BODY = 8u * 1024 * 1024;
constexpr std::uint32_t MAX_HEADER = 64u * 1024;
constexpr std::size_t MAX_IDLE_PER_HOST = 8;
constexpr char USER_AGENT[] = "zelvo/" ZELVO_VERSION;

struct Target {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  std::string host_header;
  std::string path;  // path and query, never empty
  std::string key() const { return (tls ? "https://" : "http://") + host + ":" + port; }
};

Target parse_url(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) throw ConnectError("Invalid URL: " + url);
  std::string scheme = lower(url.substr(0, colon));
  Target t;
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    throw ConnectError("Unsupported URL scheme: " + url.substr(0, colon));
  }
  std::string rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string path = end == std::string::npos ? "" : rest.substr(end);
  if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.empty() || path[0] == '?') path.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string::npos ||
      authority.find_first_of(" \t\r\n") != std::string::npos)
    throw ConnectError("Invalid URL: " + url);

  std::string host, port;
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) throw ConnectError("Invalid URL: " + url);
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw ConnectError("Invalid URL: " + url);
      port = after.substr(1);
    }
  } else {
    auto c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string::npos) port = authority.substr(c + 1);
  }
  std::string default_port = t.tls ? "443" : "80";
  if (port.empty()) port = default_port;
  if (host.empty() || !is_digits(port) || port.size() > 5 || std::stoi(port) > 65535)
    throw ConnectError("Invalid URL: " + url);
  t.host = host;
  t.port = port;
  std::string shown = authority[0] == '[' ? "[" + host + "]" : host;
  t.host_header = port == default_port ? shown : shown + ":" + port;
  t.path = path;
  return t;
}

// A control character (CR and LF above all) in a request line or header would let the
// value end the line and start a header or request of its own.
bool has_control_char(std::string_view s, bool tab_allowed) {
  for (unsigned char c : s)
    if ((c < 0x20 && !(tab_allowed && c == '\t')) || c == 0x7F) return true;
  return false;
}

void check_request(const Request& req) {
  if (has_control_char(req.url, false))
    throw TransportError("Refusing to send a request whose URL holds a control character");
  for (const auto& [name, value] : req.headers)
    if (has_control_char(name, false) || has_control_char(value, true))
      throw TransportError("Refusing to send a request whose header " + name + " holds a control character");
}

// One open connection, plain or TLS, with the bytes read past the last response.
struct Connection {
  Connection(asio::any_io_executor ex, ssl::context* ctx) : plain(ex) {
    if (ctx) tls.emplace(ex, *ctx);
  }
  beast::tcp_stream plain;  // unused for TLS, which owns its own tcp_stream
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : plain; }
  bool usable() {
    // An idle connection that the server closed (or that has unexpected bytes waiting)
    // reads as ready; a healthy one would block.
    auto& sock = lowest().socket();
    if (!sock.is_open() || buffer.size() != 0) return false;
    error_code ec;
    char c;
    sock.non_blocking(true, ec);
    sock.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
    error_code ignored;
    sock.non_blocking(false, ignored);
    return ec == asio::error::would_block;
  }
  void shutdown() {
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }
};

struct Exchange {
  error_code ec;
  bool in_write = false;
  bool got_nothing = true;  // no byte of a response arrived
  bool keep_alive = false;
  Response response;
};

bool is_eof(const error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == ssl::error::stream_truncated;
}

using ResponseParser = bhttp::response_parser<bhttp::string_body>;

// Every response is read with the same limits.
void configure(ResponseParser& parser, bool head_request) {
  parser.body_limit(MAX_BODY);
  parser.header_limit(MAX_HEADER);
  parser.eager(true);
  if (head_request) parser.skip(true);
}

// Gives the parser what the buffer holds; `ec` stays clear when it only needs more bytes.
void feed(ResponseParser& parser, beast::flat_buffer& buf, error_code& ec) {
  while (buf.size() != 0 && !parser.is_done()) {
    std::size_t used = parser.put(buf.data(), ec);
    buf.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return;
    }
    if (ec || used == 0) return;
  }
}

void take_response(ResponseParser& parser, Exchange& out) {
  auto& msg = parser.get();
  out.keep_alive = msg.keep_alive();
  out.response.status = msg.result_int();
  for (const auto& field : msg.base())
    out.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.response.body = std::move(msg.body());
}

template <class Stream>
asio::awaitable<void> exchange(Stream& stream, Connection& conn,
                               const bhttp::request<bhttp::string_body>& req, const Timeouts& timeouts,
                               Exchange& out) {
  auto& lowest = conn.lowest();
  error_code ec;
  lowest.expires_after(timeouts.write);
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.ec = ec;
    out.in_write = true;
    co_return;
  }

  ResponseParser parser;
  configure(parser, req.method() == bhttp::verb::head);
  auto& buf = conn.buffer;
  for (;;) {
    // Feed what has arrived; every socket read below has its own time limit.
    if (buf.size() != 0) out.got_nothing = false;
    feed(parser, buf, ec);
    if (ec) {
      out.ec = ec;
      co_return;
    }
    if (parser.is_done()) break;
    lowest.expires_after(timeouts.read);
    std::size_t n = co_await stream.async_read_some(buf.prepare(64 * 1024),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    buf.commit(n);
    if (n != 0) out.got_nothing = false;
    if (ec && is_eof(ec) && !out.got_nothing) {
      // A body that ends with the connection (neither length nor chunks).
      ec = {};
      parser.put_eof(ec);
      if (ec) {
        out.ec = ec;
        co_return;
      }
      break;
    }
    if (ec) {
      out.ec = ec;
      co_return;
    }
  }
  lowest.expires_never();
  take_response(parser, out);
}

std::string describe_exchange_failure(const Exchange& x) {
  const auto& ec = x.ec;
  if (x.in_write) return "Failed to send the request: " + ec.message();
  if (x.got_nothing && (is_eof(ec) || ec == asio::error::connection_reset))
    return "Server disconnected without sending a response";
  if (is_eof(ec) || ec == bhttp::error::partial_message || ec == asio::error::connection_reset)
    return "Server disconnected before the response was complete";
  if (ec == bhttp::error::body_limit) return "Response body larger than 8 MiB";
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
      ec == bhttp::error::header_limit)
    return "Malformed HTTP response: " + ec.message();
  return ec.message();
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string handshake_detail(SSL* ssl_handle, const error_code& ec) {
  long verify = SSL_get_verify_result(ssl_handle);
  // The host-name check rejects a certificate without an error code of its own.
  if (verify == X509_V_ERR_UNSPECIFIED) return "certificate does not match the host name";
  if (verify != X509_V_OK)
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  if (is_eof(ec)) return "connection closed by the server";
  return ec.message();
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return {};
}

struct Client::Impl {
  asio::any_io_executor executor;
  Timeouts timeouts;
  bool keep_alive;
  bool is_closed = false;
  std::optional<ssl::context> tls_context;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;

  ssl::context& context() {
    if (!tls_context) {
      tls_context.emplace(ssl::context::tls_client);
      tls_context->set_default_verify_paths();
      tls_context->set_verify_mode(ssl::verify_peer);
    }
    return *tls_context;
  }

  std::unique_ptr<Connection> take_idle(const std::string& key) {
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      auto conn = std::move(it->second.back());
      it->second.pop_back();
      if (conn->usable()) return conn;
      conn->shutdown();
    }
    return nullptr;
  }

  void give_back(const std::string& key, std::unique_ptr<Connection> conn) {
    auto& list = idle[key];
    if (is_closed || list.size() >= MAX_IDLE_PER_HOST) {
      conn->shutdown();
      return;
    }
    list.push_back(std::move(conn));
  }

  void close_idle() {
    for (auto& [key, list] : idle)
      for (auto& conn : list) conn->shutdown();
    idle.clear();
  }

  asio::awaitable<std::unique_ptr<Connection>> connect(const Target& t) {
    auto deadline = std::chrono::steady_clock::now() + timeouts.connect;
    // The resolver has no deadline of its own: a timer cancels it. Both live in shared
    // state because the timer's handler may run after this frame has gone.
    struct Lookup {
      explicit Lookup(asio::any_io_executor ex) : resolver(ex) {}
      tcp::resolver resolver;
      bool expired = false;
    };
    auto lookup = std::make_shared<Lookup>(executor);
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([lookup](const error_code& ec) {
      if (!ec) {
        lookup->expired = true;
        lookup->resolver.cancel();
      }
    });
    error_code ec;
    auto endpoints = co_await lookup->resolver.async_resolve(t.host, t.port,
                                                             asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (lookup->expired) throw TimeoutError("timed out");
    if (ec) throw ConnectError("Cannot resolve host " + t.host + ": " + ec.message());

    auto conn = std::make_unique<Connection>(executor, t.tls ? &context() : nullptr);
    auto& lowest = conn->lowest();
    lowest.expires_at(deadline);
    co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) throw TimeoutError("timed out");
    if (ec) throw ConnectError(ec.message() + " (" + t.host + ":" + t.port + ")");

    if (t.tls) {
      auto& stream = *conn->tls;
      if (!is_ip_literal(t.host) && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()))
        throw ConnectError("TLS setup failed for " + t.host);
      stream.set_verify_callback(ssl::host_name_verification(t.host));
      lowest.expires_at(deadline);
      co_await stream.async_handshake(ssl::stream_base::client,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec == beast::error::timeout) throw TimeoutError("timed out");
      if (ec)
        throw ConnectError("TLS handshake failed: " + handshake_detail(stream.native_handle(), ec) + " (" +
                           t.host + ":" + t.port + ")");
    }
    lowest.expires_never();
    co_return conn;
  }

  static asio::awaitable<Response> run(std::shared_ptr<Impl> self, Request req) {
    if (self->is_closed) throw TransportError("The HTTP client has been closed");
    check_request(req);
    Target t = parse_url(req.url);

    bhttp::request<bhttp::string_body> msg;
    bhttp::verb verb = bhttp::string_to_verb(req.method);
    if (verb == bhttp::verb::unknown)
      msg.method_string(req.method);
    else
      msg.method(verb);
    msg.target(t.path);
    msg.version(11);
    msg.set(bhttp::field::host, t.host_header);
    msg.set(bhttp::field::user_agent, USER_AGENT);
    msg.set(bhttp::field::accept, "*/*");
    for (const auto& [name, value] : req.headers) {
      if (beast::iequals(name, "Host") || beast::iequals(name, "User-Agent") ||
          beast::iequals(name, "Accept"))
        msg.set(name, value);
      else
        msg.insert(name, value);
    }
    if (req.body) msg.body() = *req.body;
    msg.prepare_payload();
    msg.keep_alive(self->keep_alive);

    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Connection> conn;
      if (self->keep_alive && attempt == 0) conn = self->take_idle(t.key());
      bool reused = conn != nullptr;
      if (!conn) conn = co_await self->connect(t);

      Exchange x;
      if (conn->tls)
        co_await exchange(*conn->tls, *conn, msg, self->timeouts, x);
      else
        co_await exchange(conn->plain, *conn, msg, self->timeouts, x);

      if (x.ec) {
        conn->shutdown();
        if (x.ec == beast::error::timeout) throw TimeoutError("timed out");
        // An idle connection may have been closed by the server just as it was reused.
        if (reused && x.got_nothing && x.ec != asio::error::operation_aborted) continue;
        throw TransportError(describe_exchange_failure(x));
      }
      if (self->keep_alive && x.keep_alive)
        self->give_back(t.key(), std::move(conn));
      else
        conn->shutdown();
      co_return std::move(x.response);
    }
  }
};

Client::Client(asio::any_io_executor executor, Timeouts timeouts, bool keep_alive)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->timeouts = timeouts;
  impl_->keep_alive = keep_alive;
}

Client::~Client() {
  impl_->close_idle();
}

asio::awaitable<Response> Client::request(Request req) {
  // The coroutine holds the shared state, not `this`: it may outlive the Client.
  return Impl::run(impl_, std::move(req));
}

void Client::close() {
  impl_->is_closed = true;
  impl_->close_idle();
}

bool Client::closed() const {
  return impl_->is_closed;
}

Response fetch(Request req, Timeouts timeouts) {
  asio::io_context io;
  Client client(io.get_executor(), timeouts, false);
  std::exception_ptr failure;
  Response result;
  asio::co_spawn(io, client.request(std::move(req)), [&](std::exception_ptr e, Response r) {
    failure = e;
    result = std::move(r);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

Response parse_response(std::string_view bytes, bool head_request) {
  ResponseParser parser;
  configure(parser, head_request);
  beast::flat_buffer buf;
  buf.commit(asio::buffer_copy(buf.prepare(bytes.size()), asio::buffer(bytes.data(), bytes.size())));
  Exchange x;
  x.got_nothing = bytes.empty();
  feed(parser, buf, x.ec);
  if (!x.ec && !parser.is_done()) {
    if (x.got_nothing)
      x.ec = asio::error::eof;
    else
      parser.put_eof(x.ec);
  }
  if (!x.ec && !parser.is_done()) x.ec = bhttp::error::partial_message;
  if (x.ec) throw TransportError(describe_exchange_failure(x));
  take_response(parser, x);
  return std::move(x.response);
}

std::string percent_encode(std::string_view component) {
  // Upper-case hexadecimal and a blank as %20 are the library's defaults.
  return boost::urls::encode(component, boost::urls::unreserved_chars);
}

asio::awaitable<void> pause_after_failed_accept() {
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zelvo::http
