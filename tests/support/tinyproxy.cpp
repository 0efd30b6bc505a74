#include "support/tinyproxy.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <unistd.h>

#include "base/text.h"
#include "support/http_calls.h"

namespace zelvo::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool accepts(int port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

}  // namespace

bool Tinyproxy::available() {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : split(path ? path : "", ':'))
    if (!dir.empty() && ::access((dir + "/tinyproxy").c_str(), X_OK) == 0) return true;
  return false;
}

Tinyproxy::Tinyproxy(const TinyproxyOptions& options) : port_(closed_port()) {
  // Run in the foreground from a configuration of our own: the system's (and any service
  // the package started on its default port) is never read or touched.
  std::ofstream conf(dir_ / "tinyproxy.conf");
  conf << "Port " << port_ << "\n"
       << "Listen 127.0.0.1\n"
       << "Timeout 60\n"
       << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n"
       << "LogLevel Info\n"
       << "MaxClients 50\n"
       << "Allow 127.0.0.1\n";
  if (!options.basic_auth.empty()) {
    auto colon = options.basic_auth.find(':');
    conf << "BasicAuth " << options.basic_auth.substr(0, colon) << " " << options.basic_auth.substr(colon + 1)
         << "\n";
  }
  conf.close();
  child_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()},
                 SpawnOptions{.out = {Output::File, dir_ / "stdout"}, .err = {Output::SameAsOut}});
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts(port_)) {
    if (child_->poll() || std::chrono::steady_clock::now() > give_up) {
      std::ifstream out(dir_ / "stdout");
      std::stringstream text;
      text << out.rdbuf();
      throw std::runtime_error("tinyproxy did not start on port " + std::to_string(port_) + ": " +
                               text.str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Tinyproxy::~Tinyproxy() {
  if (child_) child_->kill();
}

std::string Tinyproxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string Tinyproxy::log() const {
  std::ifstream in(dir_ / "tinyproxy.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zelvo::test
