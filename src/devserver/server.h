// The dev server's HTTP side: a Beast listener with one coroutine per connection on one
// io_context thread, a cap on connections, request size limits, fault injection and the
// task generator's timer. Password checks run on a small pool of threads of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/connections.h"
#include "devserver/platform.h"

namespace zelvo::devserver {

inline constexpr size_t MAX_BODY_BYTES = 1024 * 1024;

enum class Fault { none, server_error, delay, close, malformed };

// With probability `p` a request is answered by one of the four faults instead of being
// handled. Decisions come from their own generator, so a seed makes them repeatable.
class Chaos {
 public:
  Chaos(double p, uint64_t seed) : p_(p), rng_(seed) {}
  Fault draw();

 private:
  double p_;
  std::mt19937_64 rng_;
};

struct ServerConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 8787;
  double chaos = 0.0;
  uint64_t seed = 0;
  double chaos_delay = 65.0;      // seconds; past every time-out of the client
  double task_interval = 10.0;    // seconds between rounds of the task generator; 0 = none
  double idle_timeout = 30.0;     // seconds a connection may take to send a request's head
  size_t max_connections = 1000;  // held at once; fewer when descriptors are short
  bool access_log = false;
};

class Server {
 public:
  Server(boost::asio::io_context& io, Platform& platform, const ServerConfig& config);
  // The bound port (the chosen one when 0 was asked for).
  uint16_t port() const;
  // Starts accepting and the generator; the work runs on the io_context.
  void start();
  void stop();

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket,
                                       std::chrono::steady_clock::time_point accepted);
  boost::asio::awaitable<void> generator_loop();
  boost::asio::awaitable<Reply> answer(const Request& request);
  // The answer, or one of the faults drawn by chaos_; nothing when the fault closes the
  // connection without an answer.
  boost::asio::awaitable<std::optional<Reply>> reply_or_fault(const Request& request);
  size_t connection_cap() const;

  boost::asio::io_context& io_;
  Platform& platform_;
  ServerConfig config_;
  Chaos chaos_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Shared with the sessions, which may outlive the server when the io_context that holds
  // them is destroyed after it.
  std::shared_ptr<ConnectionList> connections_ = std::make_shared<ConnectionList>();
  boost::asio::thread_pool password_pool_{2};
  bool stopping_ = false;
};

}  // namespace zelvo::devserver
