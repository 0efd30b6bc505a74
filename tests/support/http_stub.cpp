#include "support/http_stub.h"

#include <algorithm>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zelvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return {};
}

std::string RecordedRequest::path() const {
  return target.substr(0, target.find('?'));
}

namespace {

bool matches(const std::string& pattern, const RecordedRequest& req) {
  return pattern.find('?') != std::string::npos ? pattern == req.target : pattern == req.path();
}

constexpr std::size_t CHUNK_SIZE = 5;  // small, so that a short body still comes in pieces

}  // namespace

struct HttpStub::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> recorded;
  int connection_count = 0;

  // A pattern for the whole target wins over one for the path alone.
  Handler find(const RecordedRequest& req) {
    std::lock_guard lock(mutex);
    auto it = routes.find({req.method, req.target});
    if (it == routes.end()) it = routes.find({req.method, req.path()});
    return it == routes.end() ? nullptr : it->second;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mutex);
        ++connection_count;
      }
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    error_code ec;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(256u * 1024 * 1024);
      co_await bhttp::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // closed by the client, or not HTTP at all
      auto& msg = parser.get();
      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      for (const auto& field : msg.base())
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.body = msg.body();
      {
        std::lock_guard lock(mutex);
        recorded.push_back(rec);
      }

      Handler handler = find(rec);
      CannedResponse answer =
          handler ? handler(rec) : CannedResponse::json(404, R"({"detail": "Not Found"})");
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(io, answer.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (answer.close_without_answer) {
        socket.shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }

      bhttp::response<bhttp::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(answer.status));
      if (!answer.content_type.empty()) res.set(bhttp::field::content_type, answer.content_type);
      for (const auto& [name, value] : answer.headers) res.insert(name, value);
      res.keep_alive(msg.keep_alive());
      if (answer.drip.count() > 0) {
        res.content_length(answer.body.size());
        bhttp::response_serializer<bhttp::string_body> sr(res);
        co_await bhttp::async_write_header(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
        for (std::size_t at = 0; !ec && at < answer.body.size(); ++at) {
          asio::steady_timer timer(io, answer.drip);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (!ec)
            co_await asio::async_write(socket, asio::buffer(answer.body.data() + at, 1),
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
      } else if (answer.chunked) {
        res.chunked(true);
        bhttp::response_serializer<bhttp::string_body> sr(res);
        co_await bhttp::async_write_header(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
        // A large body in about a thousand chunks, so that megabytes do not take minutes.
        const std::size_t chunk = std::max(CHUNK_SIZE, answer.body.size() / 1024);
        for (std::size_t at = 0; !ec && at < answer.body.size(); at += chunk) {
          auto piece = asio::buffer(answer.body.data() + at, std::min(chunk, answer.body.size() - at));
          co_await asio::async_write(socket, bhttp::make_chunk(piece),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!ec)
          co_await asio::async_write(socket, bhttp::make_chunk_last(),
                                     asio::redirect_error(asio::use_awaitable, ec));
      } else {
        res.body() = answer.body;
        res.prepare_payload();
        co_await bhttp::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return;
      if (!res.keep_alive()) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }
};

HttpStub::HttpStub() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

HttpStub::~HttpStub() {
  // Stopping the loop abandons every pending read, delay and write; the io_context then
  // destroys their coroutine frames, which closes their sockets.
  impl_->io.stop();
  impl_->thread.join();
}

int HttpStub::port() const {
  return impl_->port;
}

std::string HttpStub::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void HttpStub::on(std::string method, std::string path, CannedResponse response) {
  on(std::move(method), std::move(path), Handler([response](const RecordedRequest&) { return response; }));
}

void HttpStub::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> HttpStub::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> HttpStub::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.method == method && matches(std::string(path), r)) out.push_back(r);
  return out;
}

void HttpStub::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

int HttpStub::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connection_count;
}

}  // namespace zelvo::test
