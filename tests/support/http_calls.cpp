#include "support/http_calls.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

namespace zelvo::test {

namespace asio = boost::asio;

http::Response run(asio::io_context& io, asio::awaitable<http::Response> op) {
  auto result = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

int closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace zelvo::test
