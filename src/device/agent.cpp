#include "device/agent.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/connections.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/version.h"
#include "device/device.h"
#include "device/messages.h"
#include "device/report.h"

namespace zelvo::device {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view SERVER_NAME = "ZelvoAgent/" ZELVO_VERSION;
constexpr std::string_view HEALTH_BODY = R"({"status":"ok","agent":"zelvo"})";
constexpr std::string_view METHODS_HEADERS =
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n";
// Bounds the write of one response to a client that does not read.
constexpr std::chrono::seconds WRITE_TIMEOUT{10};
// At most this much of a refused request is read and dropped before the connection closes.
constexpr std::size_t DRAIN_LIMIT = 16 * 1024 * 1024;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Unknown";
  }
}

// The status line and the server's own headers; the caller adds its headers and the end.
std::string response_head(int status) {
  return fmt::format("HTTP/1.0 {} {}\r\nServer: {}\r\nDate: {}\r\n", status, reason_phrase(status),
                     SERVER_NAME, http_date(static_cast<long long>(std::time(nullptr))));
}

// The server layer's own answer to a request the agent does not handle.
AgentResponse error_response(int status, std::string_view explanation, bool with_body) {
  std::string title = fmt::format("{} {}", status, reason_phrase(status));
  std::string body = fmt::format(
      "<!DOCTYPE "
      "html>\n<html>\n<head><title>{0}</title></head>\n<body>\n<h1>{0}</h1>\n<p>{1}</p>\n</body>\n</html>\n",
      title, explanation);
  std::string head =
      response_head(status) +
      fmt::format("Connection: close\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n\r\n",
                  body.size());
  return {with_body ? head + body : head, /*refused=*/true};
}

// The one header value of `field`; nullopt when the request has none; "" also stands for
// a header given more than once, which no page can be allowed.
std::optional<std::string_view> single_field(const http::request_header<>& req, http::field field) {
  auto count = req.count(field);
  if (count == 0) return std::nullopt;
  if (count > 1) return std::string_view();
  return std::string_view(req[field]);
}

// Which page may read the answer: the Access-Control-Allow-Origin line, if any, and the
// Vary line that keeps the answers to different pages apart in caches.
struct CorsLines {
  std::string allow_origin;
  std::string vary;
};

CorsLines cors_lines(const http::request_header<>& req, const OriginPolicy& origins) {
  CorsLines lines;
  if (auto allowed = origins.allow_origin(single_field(req, http::field::origin)))
    lines.allow_origin = "Access-Control-Allow-Origin: " + *allowed + "\r\n";
  if (origins.varies()) lines.vary = "Vary: Origin\r\n";
  return lines;
}

// The whole response to a parsed request head, or the wish for the report.
AgentResponse respond(const http::request_header<>& req, const OriginPolicy& origins,
                      const std::string* report) {
  std::string_view method = req.method_string();
  std::string_view target = req.target();
  // A page on another site that had its name resolve to 127.0.0.1 names itself here.
  if (auto host = single_field(req, http::field::host); host && !is_loopback_host(*host))
    return error_response(403, "Host not allowed.", method != "HEAD");
  if (method == "GET") {
    if (target == "/detect" || target == "/") {
      if (!report) return {.text = {}, .refused = false, .wants_report = true};
      CorsLines cors = cors_lines(req, origins);
      return {response_head(200) + "Content-Type: application/json; charset=utf-8\r\n" + cors.allow_origin +
              std::string(METHODS_HEADERS) + cors.vary + "\r\n" + *report};
    }
    if (target == "/health") {
      CorsLines cors = cors_lines(req, origins);
      return {response_head(200) + "Content-Type: application/json\r\n" + cors.allow_origin + cors.vary +
              "\r\n" + std::string(HEALTH_BODY)};
    }
    return {response_head(404) + "\r\n"};
  }
  if (method == "OPTIONS") {
    CorsLines cors = cors_lines(req, origins);
    return {response_head(200) + cors.allow_origin + std::string(METHODS_HEADERS) + cors.vary + "\r\n"};
  }
  return error_response(501, "Unsupported method.", method != "HEAD");
}

constexpr std::string_view HEAD_END = "\r\n\r\n";

void report_failure(std::string_view what, const std::string& detail) {
  std::fprintf(stderr, "zelvo agent: %.*s: %s\n", static_cast<int>(what.size()), what.data(), detail.c_str());
  std::fflush(stderr);
}

// One probe of the machine.
struct Probe {
  DeviceInfo info;
  OsIdentity os;
};

}  // namespace

struct AgentServer::Loop {
  // Plain state comes first: connections whose coroutines are still pending when the event
  // loop is destroyed leave `waiting` as their frames go.
  OriginPolicy origins;
  std::chrono::milliseconds probe_reuse = AGENT_PROBE_REUSE;
  bool stopping = false;
  std::size_t open = 0;  // connections being served
  // Connections waiting for their client's bytes (the request head, or the rest of a
  // refused request), oldest first. The first one is dropped when room is needed.
  ConnectionList waiting;
  // The last probe's outcome and when it ended; only the serving thread touches them.
  std::optional<Probe> probed;
  std::exception_ptr probe_failure;
  std::optional<std::chrono::steady_clock::time_point> probe_ended;
  bool probing = false;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer room{ioc};        // the acceptor waits on it while every connection is taken
  asio::steady_timer probe_done{ioc};  // requests waiting for the running probe
  std::thread thread;
  std::thread prober;
};

namespace {

using asio::as_tuple;
using asio::use_awaitable;
using Loop = AgentServer::Loop;

void start_probe(Loop& loop) {
  loop.probe_done.expires_at(std::chrono::steady_clock::time_point::max());
  if (loop.prober.joinable()) loop.prober.join();  // it has handed its result over already
  loop.prober = std::thread([&loop, work = asio::make_work_guard(loop.ioc)] {
    std::optional<Probe> probe;
    std::exception_ptr failure;
    try {
      OsIdentity os = os_identity();
      probe = Probe{detect_device({}, os), os};
    } catch (...) {
      failure = std::current_exception();
    }
    asio::post(loop.ioc, [&loop, probe = std::move(probe), failure]() mutable {
      loop.probed = std::move(probe);
      loop.probe_failure = failure;
      loop.probe_ended = std::chrono::steady_clock::now();
      loop.probing = false;
      loop.probe_done.cancel();  // wakes every request that waits for it
    });
  });
  loop.probing = true;
}

// The machine as probed within the last `probe_reuse`; a probe is started when there is
// none, and one that is running is waited for. Throws the probe's failure.
asio::awaitable<Probe> probe_machine(Loop& loop) {
  bool fresh = loop.probe_ended && std::chrono::steady_clock::now() - *loop.probe_ended < loop.probe_reuse;
  if (!fresh) {
    if (!loop.probing) start_probe(loop);
    co_await loop.probe_done.async_wait(as_tuple(use_awaitable));
  }
  if (loop.probe_failure) std::rethrow_exception(loop.probe_failure);
  co_return *loop.probed;
}

std::string report_body(const Probe& probe) {
  return dump_line(build_agent_report(probe.info, probe.os, local_iso_now()), /*ascii_only=*/false);
}

asio::awaitable<void> answer_connection(Loop& loop, tcp::socket socket) {
  if (loop.stopping) co_return;
  beast::tcp_stream stream(std::move(socket));
  // The request head, read until it can be answered: its blank line has come, it is
  // malformed, or AGENT_MAX_HEADER_BYTES came without it. A body is left unread.
  std::string head;
  char chunk[4096];
  std::optional<AgentResponse> response;
  {
    ConnectionList::Listing waiting(loop.waiting, stream.socket());
    stream.expires_after(AGENT_READ_TIMEOUT);
    for (;;) {
      std::size_t room = std::min(sizeof chunk, AGENT_MAX_HEADER_BYTES - head.size());
      auto [ec, got] = co_await stream.async_read_some(asio::buffer(chunk, room), as_tuple(use_awaitable));
      head.append(chunk, got);
      if (loop.stopping) co_return;
      response = agent_response(head, loop.origins);
      if (response) break;
      if (ec) co_return;  // the client went away, sent nothing in time, or half a request
    }
  }

  if (response->wants_report) {
    std::string body;
    try {
      body = report_body(co_await probe_machine(loop));
    } catch (const std::exception& e) {
      // Nothing has been sent: the client sees the connection close without an answer.
      report_failure(msg::REPORT_FAILED, e.what());
      co_return;
    }
    response = agent_response(head, loop.origins, &body);
  }

  stream.expires_after(WRITE_TIMEOUT);
  auto [wec, written] =
      co_await asio::async_write(stream, asio::buffer(response->text), as_tuple(use_awaitable));
  (void)written;
  if (wec) {
    report_failure(msg::RESPONSE_NOT_SENT, wec.message());
    co_return;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (response->refused) {
    // A refused request may still be arriving (an oversized head, a body). Closing with
    // unread bytes would reset the connection and could destroy the answer before the
    // client reads it, so the rest is read and dropped for a short while first.
    ConnectionList::Listing waiting(loop.waiting, stream.socket());
    stream.expires_after(AGENT_READ_TIMEOUT);
    for (std::size_t dropped = 0; dropped < DRAIN_LIMIT && !loop.stopping;) {
      auto [rec, got] = co_await stream.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
      if (rec) break;
      dropped += got;
    }
  }
  stream.socket().close(ignored);
}

asio::awaitable<void> accept_loop(Loop& loop) {
  while (!loop.stopping) {
    if (loop.open >= AGENT_MAX_CONNECTIONS) {
      loop.waiting.close_oldest_idle();
      loop.room.expires_at(std::chrono::steady_clock::time_point::max());
      co_await loop.room.async_wait(as_tuple(use_awaitable));  // until a connection ends
      continue;
    }
    auto [ec, socket] = co_await loop.acceptor.async_accept(as_tuple(use_awaitable));
    if (loop.stopping || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await zelvo::http::pause_after_failed_accept();
      continue;
    }
    ++loop.open;
    asio::co_spawn(loop.ioc, answer_connection(loop, std::move(socket)), [&loop](std::exception_ptr e) {
      --loop.open;
      loop.room.cancel();
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        report_failure(msg::CONNECTION_FAILED, ex.what());
      } catch (...) {
        report_failure(msg::CONNECTION_FAILED, msg::UNKNOWN_FAILURE);
      }
    });
  }
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  // An optional port: a colon and digits, after the name or the bracketed address.
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.back() != ']') {
    std::string_view port = host.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "[::1]" || beast::iequals(host, "localhost");
}

std::optional<AgentResponse> agent_response(std::string_view received, const OriginPolicy& origins,
                                            const std::string* report) {
  auto end = received.find(HEAD_END);
  bool complete = end != std::string_view::npos && end + HEAD_END.size() <= AGENT_MAX_HEADER_BYTES;
  std::string_view head = received.substr(0, complete ? end + HEAD_END.size() : AGENT_MAX_HEADER_BYTES);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(AGENT_MAX_HEADER_BYTES));
  // The body is never read: its length, however large, is no reason to refuse the request.
  parser.body_limit(boost::none);
  beast::error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  if (complete && !ec && parser.is_header_done()) return respond(parser.get().base(), origins, report);
  if (ec && ec != http::error::need_more && ec != http::error::header_limit)
    return error_response(400, "Bad request syntax.", true);
  if (complete) return error_response(400, "Bad request syntax.", true);
  if (head.size() < AGENT_MAX_HEADER_BYTES) return std::nullopt;
  return head.find('\n') != std::string_view::npos
             ? error_response(431, "Request header fields too large.", true)
             : error_response(414, "Request line too long.", true);
}

std::string http_date(long long epoch_seconds) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// A socket's failure with the system's code, whose description is the program's own
// sentence (the system's words in it already), not "<what>: <system's words>".
class SocketError : public std::system_error {
 public:
  SocketError(int err, std::string text)
      : std::system_error(err, std::generic_category()), text_(std::move(text)) {}
  SocketError(const std::error_code& ec, std::string text) : std::system_error(ec), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

SocketError socket_failed(int err) {
  return SocketError(err, fmt::format(msg::SOCKET_FAILED, std::strerror(err)));
}

}  // namespace

void check_agent_port(long long port) {
  if (port < 0 || port > 65535) throw std::out_of_range(fmt::format(msg::PORT_OUT_OF_RANGE, port));
}

std::unique_ptr<AgentServer> bind_agent_service(long long port) {
  check_agent_port(port);
  UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening) throw socket_failed(errno);
  const int fd = listening.get();
  std::unique_ptr<AgentServer> server(new AgentServer(std::move(listening)));
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw socket_failed(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    throw SocketError(err, err == EADDRINUSE ? fmt::format(msg::PORT_TAKEN, port, std::strerror(err))
                                             : fmt::format(msg::BIND_FAILED, port, std::strerror(err)));
  }
  if (::listen(fd, AGENT_BACKLOG) != 0) throw socket_failed(errno);
  return server;
}

void serve_agent_service(AgentServer& server, OriginPolicy origins, std::chrono::milliseconds probe_reuse) {
  if (server.loop_) throw std::logic_error(msg::ALREADY_SERVING);
  UniqueFd fd(::fcntl(server.fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) throw socket_failed(errno);
  auto loop = std::make_unique<AgentServer::Loop>();
  loop->origins = std::move(origins);
  loop->probe_reuse = probe_reuse;
  beast::error_code ec;
  loop->acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec) throw SocketError(ec, fmt::format(msg::SOCKET_FAILED, ec.message()));
  fd.release();  // the acceptor's now
  asio::co_spawn(loop->ioc, accept_loop(*loop), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      report_failure(msg::SERVING_STOPPED, ex.what());
    }
  });
  AgentServer::Loop* l = loop.get();
  loop->thread = std::thread([l] {
    try {
      l->ioc.run();
    } catch (const std::exception& e) {
      report_failure(msg::SERVING_STOPPED, e.what());
    }
  });
  server.loop_ = std::move(loop);
}

std::unique_ptr<AgentServer> start_agent_service(long long port, OriginPolicy origins,
                                                 std::chrono::milliseconds probe_reuse) {
  auto server = bind_agent_service(port);
  serve_agent_service(*server, std::move(origins), probe_reuse);
  return server;
}

AgentServer::AgentServer(UniqueFd fd) : fd_(std::move(fd)) {}

AgentServer::~AgentServer() {
  shutdown();
  loop_.reset();  // before the socket closes with fd_
}

int AgentServer::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

bool AgentServer::serving() const {
  return loop_ && loop_->thread.joinable();
}

void AgentServer::shutdown() {
  if (!serving()) return;
  Loop* l = loop_.get();
  asio::post(l->ioc, [l] {
    l->stopping = true;
    beast::error_code ignored;
    l->acceptor.close(ignored);
    l->room.cancel();
    l->waiting.close_all();
  });
  // A report being made waits for its probe; the serving loop ends after it.
  l->thread.join();
  if (l->prober.joinable()) l->prober.join();
}

}  // namespace zelvo::device
