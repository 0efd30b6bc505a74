#include "devserver/server.h"

#include <chrono>
#include <iostream>

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/connections.h"
#include "base/http_client.h"
#include "base/text.h"
#include "devserver/crypto.h"
#include "devserver/detail.h"
#include "devserver/messages.h"

namespace zelvo::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

http::response<http::string_body> make_response(const Reply& r, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::server, "zelvo-devserver");
  res.set(http::field::content_type, r.content_type);
  // No answer is ever to be read as another type than the one it names.
  res.set("X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.body() = r.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// Outside text for a log line: every byte of a control character (C0, DEL, C1, whether raw
// or in UTF-8), of a bidirectional or invisible format character, of what is not UTF-8,
// and the backslash itself become \xNN, so that a request can neither break the line nor
// steer the terminal that shows it.
std::string log_escape(std::string_view text) {
  return rewrite_text(text, [](const TextChar& c, std::string& out) {
    if (c.kind == CharKind::plain && c.code != '\\')
      out += c.bytes;
    else
      for (unsigned char byte : c.bytes) out += fmt::format("\\x{:02x}", byte);
  });
}

}  // namespace

Fault Chaos::draw() {
  if (p_ <= 0) return Fault::none;
  double roll = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
  if (roll >= p_) return Fault::none;
  switch (rng_() % 4) {
    case 0:
      return Fault::server_error;
    case 1:
      return Fault::delay;
    case 2:
      return Fault::close;
    default:
      return Fault::malformed;
  }
}

Server::Server(asio::io_context& io, Platform& platform, const ServerConfig& config)
    : io_(io), platform_(platform), config_(config), chaos_(config.chaos, config.seed), acceptor_(io) {
  tcp::endpoint ep(asio::ip::make_address(config_.host), config_.port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
}

uint16_t Server::port() const {
  return acceptor_.local_endpoint().port();
}

void Server::start() {
  asio::co_spawn(io_, accept_loop(), asio::detached);
  if (config_.task_interval > 0) asio::co_spawn(io_, generator_loop(), asio::detached);
}

void Server::stop() {
  stopping_ = true;
  beast::error_code ec;
  acceptor_.close(ec);
}

size_t Server::connection_cap() const {
  // Room is kept for the database, the standard streams and the server's own descriptors;
  // the limit is read each time, as it may be changed while the server runs.
  constexpr rlim_t reserved = 32;
  size_t cap = config_.max_connections;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    cap =
        std::min<size_t>(cap, limit.rlim_cur > 2 * reserved ? limit.rlim_cur - reserved : limit.rlim_cur / 2);
  return std::max<size_t>(cap, 1);
}

asio::awaitable<void> Server::accept_loop() {
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_.async_accept(tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      // Out of descriptors: an idle connection makes room. Any other failed accept, or
      // none to close, must not end the server either.
      bool short_of_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
      if (!(short_of_descriptors && connections_->close_oldest_idle()))
        co_await zelvo::http::pause_after_failed_accept();
      continue;
    }
    // At the cap the connection that has waited on its client longest goes first; when
    // every one is being answered, the new one is turned away.
    if (connections_->size() >= connection_cap() && !connections_->close_oldest_idle()) continue;
    asio::co_spawn(io_, session(std::move(socket), std::chrono::steady_clock::now()), asio::detached);
  }
}

asio::awaitable<void> Server::generator_loop() {
  asio::steady_timer timer(io_);
  while (!stopping_) {
    timer.expires_after(millis(config_.task_interval));
    auto [ec] = co_await timer.async_wait(tuple_awaitable);
    if (ec || stopping_) co_return;
    try {
      int made = platform_.generate_tasks();
      if (made > 0 && config_.access_log)
        std::cout << fmt::format(fmt::runtime(messages::TASKS_GENERATED), made) << std::endl;
    } catch (const std::exception& e) {
      std::cerr << fmt::format(fmt::runtime(messages::GENERATOR_FAILED), e.what()) << std::endl;
    }
  }
}

asio::awaitable<Reply> Server::answer(const Request& request) {
  std::optional<LoginCheck> check;
  Reply reply = platform_.handle(request, check);
  // A login that must wait for others of its name or address to be checked first asks
  // again after a pause that grows; a sender that never stops waiting is turned away.
  auto pause = 20ms;
  for (int round = 0; check && check->busy; ++round) {
    if (round == 25) co_return platform_.finish_login(*check, std::nullopt);
    asio::steady_timer timer(io_, pause);
    co_await timer.async_wait(tuple_awaitable);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
    check.reset();
    reply = platform_.handle(request, check);
  }
  if (!check) co_return reply;
  // The slow hash runs on the pool, so that this thread goes on serving everyone else.
  auto verify = [](std::string password, std::string stored) -> asio::awaitable<bool> {
    co_return verify_password(password, stored);
  };
  auto [error, ok] =
      co_await asio::co_spawn(password_pool_, verify(check->password, check->stored_hash), tuple_awaitable);
  co_return platform_.finish_login(*check, error ? std::nullopt : std::optional<bool>(ok));
}

namespace {

using RequestParser = http::request_parser<http::string_body>;

std::string peer_address(const beast::tcp_stream& stream) {
  beast::error_code ec;
  auto peer = stream.socket().remote_endpoint(ec);
  return ec ? std::string() : peer.address().to_string();
}

// Reads one request: its head by `head_deadline`, so that neither silent nor trickling
// connections hold on to descriptors, then its body with longer to arrive.
asio::awaitable<beast::error_code> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                RequestParser& parser,
                                                std::chrono::steady_clock::time_point head_deadline) {
  stream.expires_at(head_deadline);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
  if (!ec) {
    stream.expires_after(120s);
    std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
  }
  co_return ec;
}

// A failed read that is a request not parsing as HTTP, rather than a closed or timed-out
// connection.
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Answers 413 to a body over the limit and reads what the client is still sending, so
// that closing does not reset the connection before it has read the answer.
asio::awaitable<void> refuse_large_body(beast::tcp_stream& stream) {
  auto res = make_response(json_reply(413, {{"detail", "请求体过大（上限 1 MiB）"}}), 11, false);
  co_await http::async_write(stream, res, tuple_awaitable);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(5s);
  std::vector<char> sink(64 * 1024);
  for (size_t total = 0; total < 16 * MAX_BODY_BYTES;) {
    auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (rec) break;
    total += got;
  }
}

Request platform_request(http::request<http::string_body>& req, const std::string& client) {
  auto auth = req.find(http::field::authorization);
  return {std::string(req.method_string()), std::string(req.target()),
          auth == req.end() ? std::string() : std::string(auth->value()), std::move(req.body()), client};
}

}  // namespace

asio::awaitable<std::optional<Reply>> Server::reply_or_fault(const Request& request) {
  switch (chaos_.draw()) {
    case Fault::none:
      co_return co_await answer(request);
    case Fault::server_error:
      co_return json_reply(500, {{"detail", "服务器内部错误（故障注入）"}});
    case Fault::malformed:
      co_return Reply{200, "application/json", "{\"detail\": \"truncated"};
    case Fault::delay: {
      asio::steady_timer timer(io_);
      timer.expires_after(millis(config_.chaos_delay));
      co_await timer.async_wait(tuple_awaitable);
      break;
    }
    case Fault::close:
      break;
  }
  co_return std::nullopt;  // the socket closes without an answer
}

asio::awaitable<void> Server::session(tcp::socket socket, std::chrono::steady_clock::time_point accepted) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  std::string client = peer_address(stream);
  auto connections = connections_;
  ConnectionList::Listing listing(*connections, stream.socket());
  // The head's time counts from the accept for the first request and from the previous
  // answer for the next. Until the request is whole the connection counts as idle.
  auto waiting_since = accepted;
  for (;;) {
    RequestParser parser;
    parser.body_limit(MAX_BODY_BYTES);
    listing.set_idle(true);
    auto ec = co_await read_request(stream, buffer, parser, waiting_since + millis(config_.idle_timeout));
    if (!listing.listed()) co_return;  // closed to make room
    if (ec == http::error::body_limit) {
      co_await refuse_large_body(stream);
      break;
    }
    if (ec) {
      if (is_malformed(ec)) {
        auto res = make_response(json_reply(400, {{"detail", "无法解析的 HTTP 请求"}}), 11, false);
        co_await http::async_write(stream, res, tuple_awaitable);
      }
      break;
    }
    auto req = parser.release();
    bool keep_alive = req.keep_alive();
    listing.set_idle(false);
    auto reply = co_await reply_or_fault(platform_request(req, client));
    if (!reply) co_return;
    if (config_.access_log)
      std::cout << log_escape(req.method_string()) << ' ' << log_escape(req.target()) << ' ' << reply->status
                << std::endl;
    auto res = make_response(*reply, req.version(), keep_alive);
    stream.expires_after(30s);
    auto [wec, written] = co_await http::async_write(stream, res, tuple_awaitable);
    (void)written;
    waiting_since = std::chrono::steady_clock::now();
    if (wec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace zelvo::devserver
