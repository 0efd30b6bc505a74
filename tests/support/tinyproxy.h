// A real HTTP proxy for tests: tinyproxy on a free port of 127.0.0.1, with a configuration
// and a log in a temporary directory, stopped with the object. It forwards plain requests
// in absolute form and opens CONNECT tunnels to any port.
//
//   zelvo::test::Tinyproxy proxy({.basic_auth = "user:pass"});
//   setenv("http_proxy", proxy.url().c_str(), 1);
#pragma once

#include <optional>
#include <string>

#include "support/child.h"
#include "support/e2e.h"

namespace zelvo::test {

struct TinyproxyOptions {
  std::string basic_auth{};  // "user:password" makes the proxy demand them (407 without)
};

class Tinyproxy {
 public:
  // Whether the tinyproxy program is on PATH; tests skip without it.
  static bool available();

  explicit Tinyproxy(const TinyproxyOptions& options = {});  // accepting when constructed
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // The proxy's log so far: one "Request …: METHOD target" line per request it took.
  std::string log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::optional<Child> child_;
};

}  // namespace zelvo::test
