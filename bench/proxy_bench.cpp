// What going through an HTTP proxy costs a keep-alive client such as the worker's: a small
// GET in a loop, straight to a local server and through tinyproxy on loopback, over plain
// HTTP (absolute form) and HTTPS (a CONNECT tunnel). Needs tinyproxy and openssl on PATH.
//
//   cmake --preset bench && cmake --build build/bench --target bench_proxy
//   build/bench/bench/bench_proxy --benchmark_min_time=3
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "base/http_client.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

void check(int status, const std::string& what) {
  if (status != 0) throw std::runtime_error(what + " failed");
}

// A keep-alive server on 127.0.0.1 answering every GET with 200 "ok": plain on one port,
// TLS (a certificate for "localhost") on another.
class Server {
 public:
  explicit Server(const fs::path& dir) : tls_context_(ssl::context::tls_server) {
    check(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                       "/CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                       (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null")
                          .c_str()),
          "openssl req");
    tls_context_.use_certificate_chain_file((dir / "cert.pem").string());
    tls_context_.use_private_key_file((dir / "key.pem").string(), ssl::context::pem);
    for (auto* a : {&plain_, &tls_}) {
      a->open(tcp::v4());
      a->bind({asio::ip::make_address("127.0.0.1"), 0});
      a->listen();
    }
    asio::co_spawn(io_, accept(plain_, false), asio::detached);
    asio::co_spawn(io_, accept(tls_, true), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }
  int plain_port() const { return plain_.local_endpoint().port(); }
  int accepted() const { return accepted_; }
  int tls_port() const { return tls_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept(tcp::acceptor& acceptor, bool tls) {
    for (;;) {
      tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
      ++accepted_;
      if (tls)
        asio::co_spawn(io_, serve_tls(std::move(s)), asio::detached);
      else
        asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve_tls(tcp::socket s) {
    auto stream = std::make_unique<ssl::stream<tcp::socket>>(std::move(s), tls_context_);
    boost::system::error_code ec;
    co_await stream->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await serve(*stream);
  }
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      bhttp::request<bhttp::empty_body> req;
      co_await bhttp::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.body() = "ok";
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) co_return;
    }
  }
  asio::awaitable<void> serve(tcp::socket s) { co_await serve<tcp::socket>(s); }

  asio::io_context io_;
  ssl::context tls_context_;
  tcp::acceptor plain_{io_}, tls_{io_};
  std::thread thread_;
  std::atomic<int> accepted_{0};
};

// tinyproxy in the foreground with a configuration of its own, on a free loopback port.
class Proxy {
 public:
  explicit Proxy(const fs::path& dir) {
    {
      asio::io_context io;
      tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
      port_ = a.local_endpoint().port();
    }
    std::ofstream(dir / "tinyproxy.conf")
        << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Error\n"
        << "LogFile \"" << (dir / "tinyproxy.log").string() << "\"\nMaxClients 50\nAllow 127.0.0.1\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("tinyproxy", "tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("tinyproxy did not start");
  }
  ~Proxy() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

struct Setup {
  Setup() : dir(fs::temp_directory_path() / ("zelvo-bench-proxy-" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
    server = std::make_unique<Server>(dir);
    proxy = std::make_unique<Proxy>(dir);
    ::setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);
  }
  ~Setup() {
    proxy.reset();
    server.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::unique_ptr<Server> server;
  std::unique_ptr<Proxy> proxy;
};

Setup& setup() {
  static Setup s;
  return s;
}

void get_loop(benchmark::State& state, bool tls, bool proxied) {
  Setup& s = setup();
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
  if (proxied) ::setenv(tls ? "https_proxy" : "http_proxy", s.proxy->url().c_str(), 1);
  const std::string url = tls ? "https://localhost:" + std::to_string(s.server->tls_port()) + "/ping"
                              : "http://127.0.0.1:" + std::to_string(s.server->plain_port()) + "/ping";
  const int accepted_before = s.server->accepted();
  asio::io_context io;
  zelvo::http::Client client(io.get_executor(), zelvo::http::Timeouts::all(std::chrono::seconds(10)), true);
  for (auto _ : state) {
    zelvo::http::Request req;
    req.url = url;
    auto done = asio::co_spawn(io, client.request(req), asio::use_future);
    io.restart();
    io.run();
    if (done.get().status != 200) state.SkipWithError("not 200");
  }
  // Connections the server took per request: 1 when each request needs its own.
  state.counters["connections/request"] =
      static_cast<double>(s.server->accepted() - accepted_before) / static_cast<double>(state.iterations());
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
}

void BM_HttpDirect(benchmark::State& state) {
  get_loop(state, false, false);
}
void BM_HttpThroughProxy(benchmark::State& state) {
  get_loop(state, false, true);
}
void BM_HttpsDirect(benchmark::State& state) {
  get_loop(state, true, false);
}
void BM_HttpsThroughProxy(benchmark::State& state) {
  get_loop(state, true, true);
}
BENCHMARK(BM_HttpDirect)->UseRealTime();
BENCHMARK(BM_HttpThroughProxy)->UseRealTime();
BENCHMARK(BM_HttpsDirect)->UseRealTime();
BENCHMARK(BM_HttpsThroughProxy)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
