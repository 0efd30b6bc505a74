#include "devserver/server.h"

#include <chrono>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/http.h"
#include "devserver/detail.h"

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
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.body() = r.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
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

asio::awaitable<void> Server::accept_loop() {
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_.async_accept(tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      // A failed accept (out of descriptors, say) must not end the server.
      co_await zelvo::http::pause_after_failed_accept();
      continue;
    }
    asio::co_spawn(io_, session(std::move(socket)), asio::detached);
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
      if (made > 0 && config_.access_log) std::cout << "generated " << made << " task(s)" << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "task generator: " << e.what() << std::endl;
    }
  }
}

asio::awaitable<void> Server::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(MAX_BODY_BYTES);
    // A connection that sends no request for a while is let go, so that idle keep-alive
    // connections do not hold on to descriptors; the body then has longer to arrive.
    stream.expires_after(millis(config_.idle_timeout));
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    if (!ec) {
      stream.expires_after(120s);
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    }
    (void)n;
    if (ec == http::error::body_limit) {
      Reply r = json_reply(413, {{"detail", "请求体过大（上限 1 MiB）"}});
      auto res = make_response(r, 11, false);
      co_await http::async_write(stream, res, tuple_awaitable);
      // Read what the client is still sending, so that closing does not reset the
      // connection before it has read the answer.
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.expires_after(5s);
      std::vector<char> sink(64 * 1024);
      for (size_t total = 0; total < 16 * MAX_BODY_BYTES;) {
        auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
        if (rec) break;
        total += got;
      }
      break;
    }
    if (ec) {
      // A request that does not parse as HTTP gets a 400; a closed or timed-out
      // connection just ends.
      bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (malformed) {
        auto res = make_response(json_reply(400, {{"detail", "无法解析的 HTTP 请求"}}), 11, false);
        co_await http::async_write(stream, res, tuple_awaitable);
      }
      break;
    }
    auto req = parser.release();
    bool keep_alive = req.keep_alive();

    Reply reply;
    switch (chaos_.draw()) {
      case Fault::none: {
        auto auth = req.find(http::field::authorization);
        Request in{std::string(req.method_string()), std::string(req.target()),
                   auth == req.end() ? std::string() : std::string(auth->value()), std::move(req.body())};
        reply = platform_.handle(in);
        break;
      }
      case Fault::server_error:
        reply = json_reply(500, {{"detail", "服务器内部错误（故障注入）"}});
        break;
      case Fault::malformed:
        reply = {200, "application/json", "{\"detail\": \"truncated"};
        break;
      case Fault::delay: {
        asio::steady_timer timer(stream.get_executor());
        timer.expires_after(millis(config_.chaos_delay));
        co_await timer.async_wait(tuple_awaitable);
        co_return;  // the socket closes without an answer
      }
      case Fault::close:
        co_return;
    }
    if (config_.access_log)
      std::cout << req.method_string() << ' ' << req.target() << ' ' << reply.status << std::endl;
    auto res = make_response(reply, req.version(), keep_alive);
    stream.expires_after(30s);
    auto [wec, written] = co_await http::async_write(stream, res, tuple_awaitable);
    (void)written;
    if (wec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace zelvo::devserver
