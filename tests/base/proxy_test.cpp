// Proxies from the environment: which one a request takes, what it sends them, and real
// exchanges through tinyproxy for http (absolute form) and https (CONNECT tunnel).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "support/e2e.h"
#include "support/http_calls.h"
#include "support/http_stub.h"
#include "support/tinyproxy.h"
#include "support/tls_server.h"

namespace zelvo::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CannedResponse;
using test::closed_port;
using test::failure_of;
using test::get;
using test::HttpStub;
using test::run;
using test::Tinyproxy;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* PROXY_VARIABLES[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                           "no_proxy",    "NO_PROXY",   "REQUEST_METHOD"};

TEST(ProxyFor, ReadsTheEnvironmentAsCurlDoes) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::string url;
    std::string proxy;  // "" for a direct connection, else "variable=value"
  } cases[] = {
      {"nothing set", {}, "https://p.example/", ""},
      {"https target",
       {{"https_proxy", "http://p:3128"}, {"http_proxy", "http://h:1"}},
       "https://a.example/",
       "https_proxy=http://p:3128"},
      {"http target",
       {{"https_proxy", "http://p:3128"}, {"http_proxy", "http://h:1"}},
       "http://a.example/",
       "http_proxy=http://h:1"},
      {"lower case first",
       {{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:1"}},
       "https://a/",
       "https_proxy=lower:1"},
      {"upper case alone", {{"HTTPS_PROXY", "upper:1"}}, "https://a/", "HTTPS_PROXY=upper:1"},
      {"empty counts as unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "upper:1"}},
       "https://a/",
       "HTTPS_PROXY=upper:1"},
      {"HTTP_PROXY read", {{"HTTP_PROXY", "upper:1"}}, "http://a/", "HTTP_PROXY=upper:1"},
      {"HTTP_PROXY not under CGI", {{"HTTP_PROXY", "upper:1"}, {"REQUEST_METHOD", "GET"}}, "http://a/", ""},
      {"http_proxy under CGI",
       {{"http_proxy", "lower:1"}, {"REQUEST_METHOD", ""}},
       "http://a/",
       "http_proxy=lower:1"},
      {"CGI falls back to all_proxy",
       {{"HTTP_PROXY", "u:1"}, {"REQUEST_METHOD", "GET"}, {"all_proxy", "all:1"}},
       "http://a/",
       "all_proxy=all:1"},
      {"all_proxy fallback",
       {{"all_proxy", "all:1"}, {"ALL_PROXY", "ALL:1"}},
       "https://a/",
       "all_proxy=all:1"},
      {"ALL_PROXY fallback", {{"ALL_PROXY", "ALL:1"}}, "http://a/", "ALL_PROXY=ALL:1"},
      {"scheme proxy before all_proxy",
       {{"all_proxy", "all:1"}, {"HTTPS_PROXY", "s:1"}},
       "https://a/",
       "HTTPS_PROXY=s:1"},
      {"https_proxy not for http", {{"https_proxy", "s:1"}}, "http://a/", ""},
      // no_proxy
      {"star", {{"all_proxy", "p:1"}, {"no_proxy", "*"}}, "https://a.example/", ""},
      {"exact name", {{"all_proxy", "p:1"}, {"no_proxy", "a.example"}}, "https://a.example/", ""},
      {"name in another case", {{"all_proxy", "p:1"}, {"no_proxy", "A.Example"}}, "https://a.EXAMPLE/", ""},
      {"suffix", {{"all_proxy", "p:1"}, {"no_proxy", "example.org"}}, "https://api.example.org/", ""},
      {"dotted suffix", {{"all_proxy", "p:1"}, {"no_proxy", ".example.org"}}, "https://api.example.org/", ""},
      {"dotted suffix, the domain itself",
       {{"all_proxy", "p:1"}, {"no_proxy", ".example.org"}},
       "https://example.org/",
       ""},
      {"star-dot suffix",
       {{"all_proxy", "p:1"}, {"no_proxy", "*.example.org"}},
       "https://x.example.org/",
       ""},
      {"suffix only after a dot",
       {{"all_proxy", "p:1"}, {"no_proxy", "example.org"}},
       "https://badexample.org/",
       "all_proxy=p:1"},
      {"list with blanks",
       {{"all_proxy", "p:1"}, {"no_proxy", "x.test, y.test ,z.test"}},
       "https://y.test/",
       ""},
      {"empty entries", {{"all_proxy", "p:1"}, {"no_proxy", ",,"}}, "https://y.test/", "all_proxy=p:1"},
      {"NO_PROXY upper case", {{"all_proxy", "p:1"}, {"NO_PROXY", "a.test"}}, "https://a.test/", ""},
      {"no_proxy before NO_PROXY",
       {{"all_proxy", "p:1"}, {"no_proxy", "b.test"}, {"NO_PROXY", "a.test"}},
       "https://a.test/",
       "all_proxy=p:1"},
      {"port matches", {{"all_proxy", "p:1"}, {"no_proxy", "a.test:8443"}}, "https://a.test:8443/", ""},
      {"default port matches", {{"all_proxy", "p:1"}, {"no_proxy", "a.test:443"}}, "https://a.test/", ""},
      {"other port", {{"all_proxy", "p:1"}, {"no_proxy", "a.test:8443"}}, "https://a.test/", "all_proxy=p:1"},
      {"IPv4 address", {{"all_proxy", "p:1"}, {"no_proxy", "10.0.0.7"}}, "http://10.0.0.7:8000/", ""},
      {"IPv4 address is not a suffix",
       {{"all_proxy", "p:1"}, {"no_proxy", "0.0.7"}},
       "http://10.0.0.7/",
       "all_proxy=p:1"},
      {"IPv4 range", {{"all_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://10.20.30.40/", ""},
      {"outside the range",
       {{"all_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}},
       "http://11.0.0.1/",
       "all_proxy=p:1"},
      {"IPv6 address", {{"all_proxy", "p:1"}, {"no_proxy", "::1"}}, "http://[::1]:8000/", ""},
      {"IPv6 in brackets with port",
       {{"all_proxy", "p:1"}, {"no_proxy", "[::1]:8000"}},
       "http://[::1]:8000/",
       ""},
      {"IPv6 range", {{"all_proxy", "p:1"}, {"no_proxy", "fd00::/8"}}, "http://[fd12::5]/", ""},
      // Ports are numbers: leading zeros on either side name the same port.
      {"port with leading zeros in the URL",
       {{"all_proxy", "p:1"}, {"no_proxy", "127.0.0.1:9091"}},
       "http://127.0.0.1:09091/",
       ""},
      {"port with leading zeros in the entry",
       {{"all_proxy", "p:1"}, {"no_proxy", "a.test:008443"}},
       "https://a.test:8443/",
       ""},
      {"zeros do not make another port the same",
       {{"all_proxy", "p:1"}, {"no_proxy", "a.test:0844"}},
       "https://a.test:8443/",
       "all_proxy=p:1"},
      {"IPv6 in brackets with a zero-padded port",
       {{"all_proxy", "p:1"}, {"no_proxy", "[::1]:08000"}},
       "http://[::1]:8000/",
       ""},
      {"IPv6 in brackets, other port",
       {{"all_proxy", "p:1"}, {"no_proxy", "[::1]:8001"}},
       "http://[::1]:8000/",
       "all_proxy=p:1"},
      // A zone is "%25" in a URL and may be either way in the list.
      {"zone written as in the URL",
       {{"all_proxy", "p:1"}, {"no_proxy", "[fe80::1%25eth0]"}},
       "http://[fe80::1%25eth0]:8000/",
       ""},
      {"zone written plainly",
       {{"all_proxy", "p:1"}, {"no_proxy", "fe80::1%eth0"}},
       "http://[fe80::1%25eth0]:8000/",
       ""},
      {"address without a zone covers every zone",
       {{"all_proxy", "p:1"}, {"no_proxy", "fe80::1"}},
       "http://[fe80::1%25eth0]/",
       ""},
      {"another zone",
       {{"all_proxy", "p:1"}, {"no_proxy", "fe80::1%25eth1"}},
       "http://[fe80::1%25eth0]/",
       "all_proxy=p:1"},
      {"loopback is proxied unless listed",
       {{"all_proxy", "p:1"}},
       "http://127.0.0.1:8000/",
       "all_proxy=p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::optional<ProxySetting> got = proxy_for(c.url, env);
    EXPECT_EQ(got ? got->variable + "=" + got->url : "", c.proxy);
  }
}

// Each test starts with no proxy variable set and leaves none behind.
class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : PROXY_VARIABLES) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : PROXY_VARIABLES) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("SSL_CERT_FILE");
  }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::map<std::string, std::string> saved_;
};

// The stub plays the proxy here: what reaches it is exactly what a proxy gets.
TEST_F(ThroughProxy, HttpGoesInAbsoluteFormWithTheProxyCredentials) {
  HttpStub proxy;
  proxy.on("POST", "http://platform.invalid:8000/api/x", CannedResponse::json(200, R"({"ok": 1})"));
  set("http_proxy", "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(proxy.port()));
  Request req = get("http://platform.invalid:8000/api/x?#frag");
  req.method = "POST";
  req.body = "{}";
  req.headers = {{"Authorization", "Bearer tok"}};

  EXPECT_EQ(fetch(req, Timeouts::all(5s)).body, R"({"ok": 1})");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://platform.invalid:8000/api/x?");
  EXPECT_EQ(seen[0].header("Host"), "platform.invalid:8000");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("Proxy-Authorization"), "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"
  EXPECT_EQ(seen[0].body, "{}");
}

// A "/", "?" or "#" left as it is in a password would end the address early, and the rest
// of the password would be taken for the host: such a value is refused before any lookup,
// and no message shows a part of it.
TEST_F(ThroughProxy, ProxiesThatCannotBeUsedAreNamedWithoutTheirPassword) {
  auto invalid = [](std::string_view variable) {
    return std::string(variable) +
           " 中的代理地址无效 (格式: http://用户名:密码@主机:端口，用户名或密码中的特殊字符请写成 %XX)";
  };
  struct Case {
    const char* variable;
    std::string value, error;
  } cases[] = {
      {"https_proxy", "socks5://alice:secret@127.0.0.1:1080",
       "https_proxy 中的代理是 socks5:// 代理，暂不支持: 请使用 http:// 代理"},
      {"HTTPS_PROXY", "HTTPS://proxy.example:443",
       "HTTPS_PROXY 中的代理是 https:// 代理，暂不支持: 请使用 http:// 代理"},
      {"all_proxy", "http://alice:secret@[::1", invalid("all_proxy")},
      {"https_proxy", "http://alice:secret@host:99999", invalid("https_proxy")},
      {"https_proxy", "ht tp://secret@host:1", invalid("https_proxy")},
      {"https_proxy", "http://alice:2024#Secret@127.0.0.1:18998", invalid("https_proxy")},
      {"https_proxy", "http://alice:se/cret@127.0.0.1:18998", invalid("https_proxy")},
      {"https_proxy", "alice:se?cret@127.0.0.1:18998/", invalid("https_proxy")},
      {"https_proxy", "http://alice:a://secret@127.0.0.1:18998", invalid("https_proxy")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    set(c.variable, c.value);
    const std::string error =
        failure_of<ConnectError>([] { fetch(get("https://platform.invalid/"), Timeouts::all(5s)); });
    EXPECT_EQ(error, c.error);
    for (const char* secret : {"alice", "secret", "Secret", "2024"})
      EXPECT_THAT(error, Not(HasSubstr(secret)));
    ::unsetenv(c.variable);
  }
}

TEST_F(ThroughProxy, ProxyThatIsDownIsNamedAsUnreachable) {
  int port = closed_port();
  set("https_proxy", "http://user:secret@127.0.0.1:" + std::to_string(port));
  std::string text =
      failure_of<ConnectError>([] { fetch(get("https://platform.invalid/"), Timeouts::all(5s)); });
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(text,
            "代理 " + where + " (来自 https_proxy) 无法连接: " + where + " 拒绝连接 (Connection refused)");
}

// --- through tinyproxy ---

class ThroughTinyproxy : public ThroughProxy {
 protected:
  void SetUp() override {
    if (!Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
    ThroughProxy::SetUp();
  }
  // A client that trusts only the test certificate, made for "localhost".
  void trust_test_certificate() {
    std::ofstream(ca_dir_ / "ca.pem") << cert_.cert_pem;
    set("SSL_CERT_FILE", (ca_dir_ / "ca.pem").string());
  }
  std::string https_url(const std::string& path) const {
    return "https://localhost:" + std::to_string(tls_.port()) + path;
  }

  test::TestCertificate cert_ = test::make_certificate("localhost");
  test::TlsServer tls_{cert_};
  test::TempDir ca_dir_;
};

TEST_F(ThroughTinyproxy, HttpsGoesThroughATunnelThatIsReused) {
  Tinyproxy proxy;
  trust_test_certificate();
  set("https_proxy", proxy.url());
  asio::io_context io;
  Client client(io.get_executor(), Timeouts::all(10s), true);
  EXPECT_EQ(run(io, client.request(get(https_url("/one")))).body, "secure");
  EXPECT_EQ(run(io, client.request(get(https_url("/two")))).body, "secure");

  // One tunnel, one TLS session with the target's name: SNI and the certificate check are
  // the target's, not the proxy's (127.0.0.1, which the certificate does not name).
  EXPECT_THAT(tls_.server_names(), ::testing::ElementsAre("localhost"));
  EXPECT_THAT(tls_.targets(), ::testing::ElementsAre("/one", "/two"));
  std::string log = proxy.log();
  EXPECT_THAT(log, HasSubstr("CONNECT localhost:" + std::to_string(tls_.port()) + " HTTP/1.1"));
  EXPECT_EQ(log.find("CONNECT localhost"), log.rfind("CONNECT localhost")) << log;
}

TEST_F(ThroughTinyproxy, HttpGoesThroughInAbsoluteForm) {
  Tinyproxy proxy;
  HttpStub server;
  server.on("GET", "/api/x", CannedResponse::json(200, "[1]"));
  set("http_proxy", proxy.url());
  EXPECT_EQ(fetch(get(server.url() + "/api/x?q=1"), Timeouts::all(10s)).body, "[1]");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(proxy.log(), HasSubstr("GET " + server.url() + "/api/x?q=1 HTTP/1.1"));
}

TEST_F(ThroughTinyproxy, NoProxyBypassesIt) {
  Tinyproxy proxy;
  HttpStub server;
  server.on("GET", "/x", CannedResponse::json(200, "{}"));
  trust_test_certificate();
  set("all_proxy", proxy.url());
  set("no_proxy", "example.org, localhost, 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(fetch(get(server.url() + "/x"), Timeouts::all(10s)).status, 200);
  EXPECT_EQ(fetch(get(https_url("/x")), Timeouts::all(10s)).body, "secure");
  EXPECT_THAT(proxy.log(), Not(HasSubstr("Request")));
}

TEST_F(ThroughTinyproxy, ProxyAskingForCredentialsGetsThemFromItsUrl) {
  Tinyproxy proxy({.basic_auth = "zelvo:s3cret"});
  HttpStub server;
  server.on("GET", "/x", CannedResponse::json(200, "{}"));
  trust_test_certificate();
  const std::string where = "代理 127.0.0.1:" + std::to_string(proxy.port());
  const std::string ask =
      "407 Proxy Authentication Required；代理要求用户名和密码: 请写在代理地址中 "
      "(http://用户名:密码@主机:端口)";

  set("https_proxy", proxy.url());
  set("http_proxy", proxy.url());
  EXPECT_EQ(
      failure_of<ConnectError>([&] { fetch(get(https_url("/x")), Timeouts::all(10s)); }),
      where + " (来自 https_proxy) 拒绝建立到 localhost:" + std::to_string(tls_.port()) + " 的隧道: " + ask);
  EXPECT_EQ(failure_of<ConnectError>([&] { fetch(get(server.url() + "/x"), Timeouts::all(10s)); }),
            where + " (来自 http_proxy) 拒绝了请求: " + ask);

  const std::string wrong = "http://zelvo:wrong@127.0.0.1:" + std::to_string(proxy.port());
  set("https_proxy", wrong);
  std::string text = failure_of<ConnectError>([&] { fetch(get(https_url("/x")), Timeouts::all(10s)); });
  // tinyproxy answers wrong credentials with 401 rather than 407.
  EXPECT_THAT(text, EndsWith("；代理不接受 https_proxy 中的用户名和密码"));
  EXPECT_THAT(text, Not(HasSubstr("wrong")));

  const std::string right = "http://zelvo:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  set("https_proxy", right);
  set("http_proxy", right);
  EXPECT_EQ(fetch(get(https_url("/x")), Timeouts::all(10s)).body, "secure");
  EXPECT_EQ(fetch(get(server.url() + "/x"), Timeouts::all(10s)).status, 200);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Proxy-Authorization"), "");  // the proxy keeps them
}

}  // namespace
}  // namespace zelvo::http
