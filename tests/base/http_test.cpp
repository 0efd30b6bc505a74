#include "base/http_client.h"

#include <cstdlib>
#include <filesystem>
#include <vector>
#include <cstring>
#include <regex>
#include <functional>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "support/e2e.h"
#include "support/http_calls.h"
#include "support/http_stub.h"
#include "support/tls_server.h"

namespace zelvo::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::CannedResponse;
using test::closed_port;
using test::failure_of;
using test::get;
using test::HttpStub;
using test::make_certificate;
using test::run;
using test::TestCertificate;
using test::TlsServer;

TEST(HttpClient, GetSendsHeadersAndQueryAndReadsTheAnswer) {
  HttpStub stub;
  CannedResponse answer = CannedResponse::json(200, R"({"ok": true})");
  answer.headers = {{"X-Trace", "abc"}};
  stub.on("GET", "/api/items", answer);

  Request req = get(stub.url() + "/api/items?q=" + percent_encode("a b") + "#frag");
  req.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
  Response res = fetch(req, Timeouts::all(5s));

  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok": true})");
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_EQ(res.header("X-TRACE"), "abc");
  EXPECT_EQ(res.header("X-Missing"), "");

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/items?q=a%20b");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(stub.port()));
  EXPECT_EQ(seen[0].header("Connection"), "close");
  EXPECT_EQ(seen[0].body, "");
}

TEST(HttpClient, PostSendsTheBodyWithItsLength) {
  HttpStub stub;
  stub.on("POST", "/api/auth/login", CannedResponse::json(200, R"({"token": "t"})"));
  std::string body = R"({"username": "用户", "password": "p w"})";
  Request req;
  req.method = "POST";
  req.url = stub.url() + "/api/auth/login";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;

  Response res = fetch(req, Timeouts::all(5s));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"token": "t"})");
  auto seen = stub.requests("POST", "/api/auth/login");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST(HttpClient, StatusCodesPassThroughAndRedirectsAreNotFollowed) {
  HttpStub stub;
  for (int status : {201, 302, 400, 401, 404, 500, 502}) {
    SCOPED_TRACE(status);
    CannedResponse answer = CannedResponse::json(status, R"({"detail": "x"})");
    answer.headers = {{"Location", "/elsewhere"}};
    stub.on("GET", "/s", answer);
    stub.clear_requests();
    Response res = fetch(get(stub.url() + "/s"), Timeouts::all(5s));
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body, R"({"detail": "x"})");
    EXPECT_EQ(res.header("Location"), "/elsewhere");
    EXPECT_EQ(stub.requests().size(), 1u);
  }
}

TEST(HttpClient, BodiesOfEveryFramingArriveWhole) {
  std::string big(3 * 1024 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string body;
    bool chunked;
  } cases[] = {
      {"empty", "", false},
      {"small", R"({"a": [1, 2, 3]})", false},
      {"chunked", R"({"choices": [{"message": {"content": "你好"}}]})", true},
      {"large", big, false},
      {"many chunks", big.substr(0, 2000), true},
  };
  HttpStub stub;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedResponse answer = CannedResponse::json(200, c.body);
    answer.chunked = c.chunked;
    stub.on("GET", "/body", answer);
    Response res = fetch(get(stub.url() + "/body"), Timeouts::all(10s));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.size(), c.body.size());
    EXPECT_TRUE(res.body == c.body);
    EXPECT_EQ(res.header("Transfer-Encoding"), c.chunked ? "chunked" : "");
  }
}

// Answers are capped at 8 MiB whatever their framing; the limit itself still passes.
TEST(HttpClient, BodiesPastEightMebibytesAreRefused) {
  const size_t limit = 8u * 1024 * 1024;
  HttpStub stub;
  for (bool chunked : {false, true}) {
    for (size_t size : {limit, limit + 1}) {
      SCOPED_TRACE((chunked ? "chunked, " : "with a length, ") + std::to_string(size));
      CannedResponse answer = CannedResponse::json(200, std::string(size, '1'));
      answer.chunked = chunked;
      stub.on("GET", "/big", answer);
      if (size == limit) {
        EXPECT_EQ(fetch(get(stub.url() + "/big"), Timeouts::all(10s)).body.size(), limit);
      } else {
        EXPECT_EQ(failure_of<TransportError>([&] { fetch(get(stub.url() + "/big"), Timeouts::all(10s)); }),
                  "应答超过 8 MiB，已拒收");
      }
    }
  }
}

// A line end in a target or header would end the request line early and let the rest be a
// header or a request of the sender's choosing; such a request never leaves.
TEST(HttpClient, ControlCharactersInTargetOrHeaderAreRefusedBeforeSending) {
  HttpStub stub;
  struct Case {
    std::string name, path;
    Headers headers;
    std::string error;
  } cases[] = {
      {"CR LF in the path", "/api/x\r\nX-Evil: 1", {}, "地址"},
      {"LF in the query", "/api/x?q=a\nb", {}, "地址"},
      {"NUL in the path", std::string("/a\0b", 4), {}, "地址"},
      {"ESC in the path", "/a\x1b[2Jb", {}, "地址"},
      {"DEL in the path", "/a\x7f", {}, "地址"},
      {"CR LF after the port", ":1\r\nX-Evil: 1", {}, "地址"},
      {"CR LF in a header value",
       "/ok",
       {{"Authorization", "Bearer t\r\nX-Evil: 1"}},
       "请求头 Authorization"},
      {"LF in a header name", "/ok", {{"X-A\nB", "v"}}, "请求头"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get(stub.url() + c.path);
    req.headers = c.headers;
    std::string error = failure_of<TransportError>([&] { fetch(req, Timeouts::all(5s)); });
    EXPECT_NE(error.find("请求未发送"), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  EXPECT_EQ(stub.connections(), 0);
  Request tab = get(stub.url() + "/ok");
  tab.headers = {{"X-Note", "a\tb"}};  // a tab is allowed inside a header value
  EXPECT_EQ(fetch(tab, Timeouts::all(5s)).status, 404);
}

TEST(HttpClient, KeepAliveReusesOneConnection) {
  HttpStub stub;
  stub.on("GET", "/a", CannedResponse::json(200, "1"));
  stub.on("POST", "/b", CannedResponse::json(200, "2"));
  asio::io_context io;
  Client client(io.get_executor(), Timeouts::all(5s), true);
  EXPECT_EQ(run(io, client.request(get(stub.url() + "/a"))).body, "1");
  Request post;
  post.method = "POST";
  post.url = stub.url() + "/b";
  post.body = "{}";
  EXPECT_EQ(run(io, client.request(post)).body, "2");
  EXPECT_EQ(run(io, client.request(get(stub.url() + "/a"))).body, "1");
  EXPECT_EQ(stub.connections(), 1);
  EXPECT_EQ(stub.requests()[0].header("Connection"), "");
}

TEST(HttpClient, WithoutKeepAliveEachRequestGetsItsOwnConnection) {
  HttpStub stub;
  stub.on("GET", "/a", CannedResponse::json(200, "1"));
  asio::io_context io;
  Client client(io.get_executor(), Timeouts::all(5s), false);
  run(io, client.request(get(stub.url() + "/a")));
  run(io, client.request(get(stub.url() + "/a")));
  EXPECT_EQ(stub.connections(), 2);
  for (const auto& r : stub.requests()) EXPECT_EQ(r.header("Connection"), "close");
}

TEST(HttpClient, SeveralRequestsInFlightOnOneExecutor) {
  HttpStub stub;
  for (std::string name : {"a", "b", "c"}) {
    CannedResponse answer = CannedResponse::json(200, name);
    answer.delay = 50ms;
    stub.on("GET", "/" + name, answer);
  }
  asio::io_context io;
  Client client(io.get_executor(), Timeouts::all(5s), true);
  std::vector<std::future<Response>> results;
  for (std::string name : {"a", "b", "c"})
    results.push_back(asio::co_spawn(io, client.request(get(stub.url() + "/" + name)), asio::use_future));
  io.run();
  EXPECT_EQ(results[0].get().body, "a");
  EXPECT_EQ(results[1].get().body, "b");
  EXPECT_EQ(results[2].get().body, "c");
  // Afterwards the idle connections serve later requests without new ones.
  int opened = stub.connections();
  run(io, client.request(get(stub.url() + "/a")));
  EXPECT_EQ(stub.connections(), opened);
}

// A reused connection that the server closes without an answer: a request that asking
// twice cannot change goes once more on a new connection; a POST written whole may have
// been carried out, so it is not sent again.
TEST(HttpClient, ReusedConnectionClosedByTheServerIsRetriedOnlyWhenThatIsSafe) {
  for (const char* method : {"GET", "PUT", "POST"}) {
    SCOPED_TRACE(method);
    HttpStub stub;
    stub.on("GET", "/a", CannedResponse::json(200, "1"));
    int calls = 0;
    stub.on(method, "/b", [&calls](const test::RecordedRequest&) {
      CannedResponse answer = CannedResponse::json(200, "2");
      answer.close_without_answer = ++calls == 1;
      return answer;
    });
    asio::io_context io;
    Client client(io.get_executor(), Timeouts::all(5s), true);
    run(io, client.request(get(stub.url() + "/a")));
    Request req;
    req.method = method;
    req.url = stub.url() + "/b";
    req.body = "{}";
    if (std::string(method) == "POST") {
      EXPECT_EQ(failure_of<TransportError>([&] { run(io, client.request(req)); }),
                "服务器未应答就断开了连接");
      EXPECT_EQ(stub.requests(method, "/b").size(), 1u);
    } else {
      EXPECT_EQ(run(io, client.request(req)).body, "2");
      EXPECT_EQ(stub.requests(method, "/b").size(), 2u);
      EXPECT_EQ(stub.connections(), 2);
    }
  }
}

TEST(HttpClient, CloseWithoutAnswerOnAFreshConnectionIsATransportError) {
  HttpStub stub;
  CannedResponse answer;
  answer.close_without_answer = true;
  stub.on("GET", "/drop", answer);
  for (bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive);
    stub.clear_requests();
    asio::io_context io;
    Client client(io.get_executor(), Timeouts::all(5s), keep_alive);
    EXPECT_EQ(failure_of<TransportError>([&] { run(io, client.request(get(stub.url() + "/drop"))); }),
              "服务器未应答就断开了连接");
    EXPECT_EQ(stub.requests().size(), 1u);  // no second try on a fresh connection
  }
}

TEST(HttpClient, RefusedConnectionIsAConnectError) {
  int port = closed_port();
  EXPECT_EQ(failure_of<ConnectError>(
                [&] { fetch(get("http://127.0.0.1:" + std::to_string(port) + "/"), Timeouts::all(5s)); }),
            "127.0.0.1:" + std::to_string(port) + " 拒绝连接 (Connection refused)");
}

TEST(HttpClient, MalformedUrlsAndOtherSchemesAreConnectErrors) {
  struct Case {
    std::string url, error;
  } cases[] = {
      {"ftp://127.0.0.1/x", "不支持的地址协议: ftp (仅支持 http 和 https)"},
      {"Gopher+1://127.0.0.1/x", "不支持的地址协议: Gopher+1 (仅支持 http 和 https)"},
      {"127.0.0.1:80/x", "无效的地址: 127.0.0.1:80/x"},
      {"http:/127.0.0.1/x", "无效的地址: http:/127.0.0.1/x"},
      {"http:///x", "无效的地址: http:///x"},
      {"http://?q=1", "无效的地址: http://?q=1"},
      {"http://:80/", "无效的地址: http://:80/"},
      {"http://127.0.0.1:99999/", "无效的地址: http://127.0.0.1:99999/"},
      {"http://127.0.0.1:065536/", "无效的地址: http://127.0.0.1:065536/"},
      {"http://127.0.0.1:000080/", "无效的地址: http://127.0.0.1:000080/"},
      {"http://127.0.0.1:8a/", "无效的地址: http://127.0.0.1:8a/"},
      {"http://127.0.0.1:-1/", "无效的地址: http://127.0.0.1:-1/"},
      {"http://user@127.0.0.1/", "无效的地址: http://user@127.0.0.1/"},
      {"http://user:pw@127.0.0.1:80/", "无效的地址: http://user:pw@127.0.0.1:80/"},
      {"http://127.0.0.1 /x", "无效的地址: http://127.0.0.1 /x"},
      {"http://[::1/x", "无效的地址: http://[::1/x"},
      {"http://[::1]80/x", "无效的地址: http://[::1]80/x"},
      {"http://[]/x", "无效的地址: http://[]/x"},
      {"http://[www.example.com]/", "无效的地址: http://[www.example.com]/"},  // brackets hold IPv6 only
      {"http://[127.0.0.1]:80/", "无效的地址: http://[127.0.0.1]:80/"},
      {"http://例子-.测试/", "无效的地址: http://例子-.测试/"},  // no internationalised name
      {"", "无效的地址: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(failure_of<ConnectError>([&] { fetch(get(c.url), Timeouts::all(5s)); }), c.error);
  }
}

// Accepts one connection, answers it with `answer` (204 unless given) and keeps the request
// head as it arrived.
class OneShotServer {
 public:
  explicit OneShotServer(const std::string& address,
                         std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      asio::read_until(socket, asio::dynamic_buffer(head_), "\r\n\r\n", ec);
      asio::write(socket, asio::buffer(answer_), ec);
    });
  }
  ~OneShotServer() {
    if (!thread_.joinable()) return;
    // A request that never came: connect once so that the accept returns.
    {
      boost::system::error_code ec;
      tcp::socket nudge(io_);
      nudge.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string head() {
    thread_.join();
    return head_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string answer_;
  std::thread thread_;
  std::string head_;
};

// Interim answers (100 Continue, 103 Early Hints) are passed over, by a server and by a
// proxy asked for a tunnel; 101 is an answer of its own.
TEST(HttpClient, InterimAnswersArePassedOver) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  struct Case {
    const char* name;
    std::string answer;
    int status;  // 0: a TransportError
  } cases[] = {
      {"early hints", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" + ok, 200},
      {"two continues", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ok, 200},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n",
       101},
      {"nothing after the interim answer", "HTTP/1.1 103 Early Hints\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server("127.0.0.1", c.answer);
    const Request req = get("http://127.0.0.1:" + std::to_string(server.port()) + "/x");
    if (c.status == 0) {
      EXPECT_EQ(failure_of<TransportError>([&] { fetch(req, Timeouts::all(5s)); }),
                "服务器在应答完成前断开了连接");
      continue;
    }
    Response r = fetch(req, Timeouts::all(5s));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "ok");
    }
    EXPECT_EQ(parse_response(c.answer).status, c.status);
  }

  // A proxy's "100 Continue" is not its answer to the tunnel: its refusal after it is.
  OneShotServer proxy("127.0.0.1", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\n\r\n");
  const std::string where = "127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("https_proxy", ("http://" + where).c_str(), 1);
  std::string text =
      failure_of<ConnectError>([] { fetch(get("https://platform.invalid/"), Timeouts::all(5s)); });
  ::unsetenv("https_proxy");
  EXPECT_EQ(text,
            "代理 " + where + " (来自 https_proxy) 拒绝建立到 platform.invalid:443 的隧道: 403 Forbidden");
}

// Whether ::1 can be listened on and resolved (the resolver leaves IPv6 out on a system
// that has only loopback addresses).
bool ipv6_loopback_usable() {
  try {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("::1"), 0));
    tcp::resolver resolver(io);
    return !resolver.resolve("::1", "80").empty();
  } catch (const boost::system::system_error&) {
    return false;
  }
}

std::string with_port(std::string text, int port) {
  for (size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

// The request line and Host header carry the URL's parts as written: nothing is decoded
// or encoded again, the fragment stays behind, and the host is shown as typed.
TEST(HttpClient, UrlPartsReachTheWireAsWritten) {
  struct Case {
    std::string listen, url, request_line, host;
  } cases[] = {
      {"127.0.0.1", "http://127.0.0.1:{port}", "GET / HTTP/1.1", "127.0.0.1:{port}"},
      {"127.0.0.1", "http://127.0.0.1:{port}?q=1", "GET /?q=1 HTTP/1.1", "127.0.0.1:{port}"},
      {"127.0.0.1", "http://127.0.0.1:{port}#top", "GET / HTTP/1.1", "127.0.0.1:{port}"},
      {"127.0.0.1", "HTTP://127.0.0.1:{port}/a/b?x=1&y=%20#frag?z", "GET /a/b?x=1&y=%20 HTTP/1.1",
       "127.0.0.1:{port}"},
      {"127.0.0.1", "http://127.0.0.1:{port}/%2F%zz/%E4%B8%AD?q=%&r=a+b",
       "GET /%2F%zz/%E4%B8%AD?q=%&r=a+b HTTP/1.1", "127.0.0.1:{port}"},
      {"127.0.0.1", "http://127.0.0.1:{port}/中?名=值", "GET /中?名=值 HTTP/1.1", "127.0.0.1:{port}"},
      {"127.0.0.1", "http://127.0.0.1:{port}/a@b:c//d", "GET /a@b:c//d HTTP/1.1", "127.0.0.1:{port}"},
      {"127.0.0.1", "http://LocalHost:{port}/x", "GET /x HTTP/1.1", "LocalHost:{port}"},
      {"::1", "http://[::1]:{port}/v6?x", "GET /v6?x HTTP/1.1", "[::1]:{port}"},
      {"::1", "http://[0:0::1]:{port}", "GET / HTTP/1.1", "[0:0::1]:{port}"},
  };
  const bool ipv6 = ipv6_loopback_usable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.listen == "::1" && !ipv6) continue;
    OneShotServer server(c.listen);
    EXPECT_EQ(fetch(get(with_port(c.url, server.port())), Timeouts::all(5s)).status, 204);
    std::string expected = with_port(c.request_line + "\r\nHost: " + c.host + "\r\n", server.port());
    EXPECT_EQ(server.head().substr(0, expected.size()), expected);
  }
}

TEST(HttpClient, SlowAnswerPastTheReadLimitTimesOut) {
  HttpStub stub;  // torn down with the delayed answer still pending
  CannedResponse answer = CannedResponse::json(200, "{}");
  answer.delay = 3s;
  stub.on("GET", "/slow", answer);
  Timeouts limits = Timeouts::all(5s);
  limits.read = 100ms;
  EXPECT_EQ(failure_of<TimeoutError>([&] { fetch(get(stub.url() + "/slow"), limits); }),
            "请求超时: 127.0.0.1:" + std::to_string(stub.port()) + " 没有应答 (读取时限 0.1 秒)");
}

// Each byte comes inside the read limit, so only the deadline of the whole exchange, twice
// the read limit, ends it; with a keep-alive client the connection is not kept either.
TEST(HttpClient, AnswerDrippingInsideTheReadLimitEndsAtTheOverallDeadline) {
  HttpStub stub;
  CannedResponse drip = CannedResponse::json(200, std::string(200, ' ') + "{}");
  drip.drip = 50ms;  // 10 s for the whole body
  stub.on("GET", "/drip", drip);
  stub.on("GET", "/ok", CannedResponse::json(200, "{}"));
  Timeouts limits = Timeouts::all(5s);
  limits.read = 500ms;  // ten times the pause between two bytes
  const std::string expected =
      "请求超时: 与 127.0.0.1:" + std::to_string(stub.port()) + " 的交换未在总时限 1 秒 内完成";

  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of<TimeoutError>([&] { fetch(get(stub.url() + "/drip"), limits); }), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);

  asio::io_context io;
  Client client(io.get_executor(), limits, true);
  EXPECT_EQ(failure_of<TimeoutError>([&] { run(io, client.request(get(stub.url() + "/drip"))); }), expected);
  EXPECT_EQ(run(io, client.request(get(stub.url() + "/ok"))).status, 200);  // each exchange has its own
  EXPECT_EQ(stub.connections(), 3);
}

TEST(HttpClient, SilentServerTimesOutWhileSettingUpTls) {
  // Listening but never accepting: TCP connects, the TLS handshake gets no answer.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Timeouts limits = Timeouts::all(5s);
  limits.connect = 200ms;
  const std::string peer = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  EXPECT_EQ(failure_of<TimeoutError>([&] { fetch(get("https://" + peer + "/"), limits); }),
            "请求超时: 与 " + peer + " 的 TLS 握手未完成 (连接时限 0.2 秒)");
}

TEST(HttpClient, TlsToAPlainHttpServerSaysToUseHttp) {
  HttpStub stub;
  const std::string peer = "127.0.0.1:" + std::to_string(stub.port());
  std::string text =
      failure_of<ConnectError>([&] { fetch(get("https://" + peer + "/"), Timeouts::all(5s)); });
  EXPECT_EQ(text.rfind("与 " + peer + " 的 TLS 握手失败: ", 0), 0u) << text;
  EXPECT_THAT(text, ::testing::EndsWith("；该端口使用明文 HTTP: 请改用 http:// 地址"));
}

TEST(HttpClient, NameThatDoesNotResolveIsAConnectError) {
  std::string text =
      failure_of<ConnectError>([&] { fetch(get("http://nonexistent.invalid/"), Timeouts::all(20s)); });
  EXPECT_EQ(text.rfind("无法解析主机名 nonexistent.invalid (", 0), 0u) << text;
}

TEST(HttpClient, ClosedClientRefusesRequests) {
  HttpStub stub;
  stub.on("GET", "/a", CannedResponse::json(200, "1"));
  asio::io_context io;
  Client client(io.get_executor(), Timeouts::all(5s), true);
  run(io, client.request(get(stub.url() + "/a")));
  EXPECT_FALSE(client.closed());
  client.close();
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(failure_of<TransportError>([&] { run(io, client.request(get(stub.url() + "/a"))); }),
            "HTTP 客户端已关闭");
  EXPECT_EQ(stub.requests().size(), 1u);
}

TEST(HttpStub, UnmatchedRequestsGetNotFoundAndQueriesMatchOnlyWhenAsked) {
  HttpStub stub;
  stub.on("GET", "/api/leaderboard", CannedResponse::json(200, "path"));
  stub.on("GET", "/api/leaderboard?limit=5", CannedResponse::json(200, "full"));
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/leaderboard", 200, "path"},
      {"GET", "/api/leaderboard?limit=10", 200, "path"},
      {"GET", "/api/leaderboard?limit=5", 200, "full"},
      {"POST", "/api/leaderboard", 404, R"({"detail": "Not Found"})"},
      {"GET", "/api/other", 404, R"({"detail": "Not Found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = get(stub.url() + c.target);
    req.method = c.method;
    Response res = fetch(req, Timeouts::all(5s));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  EXPECT_EQ(stub.requests("GET", "/api/leaderboard").size(), 3u);
  EXPECT_EQ(stub.requests("GET", "/api/leaderboard?limit=5").size(), 1u);
}

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a/b c", "a%2Fb%20c"},
      {"~-._", "~-._"},
      {"AZaz09", "AZaz09"},
      {"中", "%E4%B8%AD"},
      {"a+b&c=d?e#f%", "a%2Bb%26c%3Dd%3Fe%23f%25"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// --- TLS against a local server with a certificate made for the test ---

class HttpsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_path_ =
        std::filesystem::temp_directory_path() / ("zelvo-http-test-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(cert_path_) << cert_.cert_pem;
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    std::filesystem::remove(cert_path_);
  }
  // Makes the test certificate the only trusted one for clients created afterwards.
  void trust_test_certificate() { ::setenv("SSL_CERT_FILE", cert_path_.c_str(), 1); }
  // The name `openssl rehash` gives the test certificate, the n-th of its subject.
  std::string cert_hash_name(int n) {
    BIO* bio = BIO_new_mem_buf(cert_.cert_pem.data(), static_cast<int>(cert_.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.%d", X509_subject_name_hash(cert), n);
    X509_free(cert);
    BIO_free(bio);
    return name;
  }

  TestCertificate cert_ = make_certificate("localhost");
  TlsServer server_{cert_};
  std::filesystem::path cert_path_;
};

TEST_F(HttpsClient, TrustedCertificateForTheHostNameIsAccepted) {
  trust_test_certificate();
  Response res = fetch(get("https://localhost:" + std::to_string(server_.port()) + "/x"), Timeouts::all(5s));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "secure");
}

TEST_F(HttpsClient, UntrustedCertificateIsAConnectErrorThatNamesTheVariables) {
  std::string text = failure_of<ConnectError>(
      [&] { fetch(get("https://localhost:" + std::to_string(server_.port()) + "/x"), Timeouts::all(5s)); });
  EXPECT_EQ(text,
            "与 localhost:" + std::to_string(server_.port()) +
                " 的 TLS 握手失败: 证书不受信任 (self-signed certificate)；如果服务器使用私有证书机构，请在 "
                "SSL_CERT_FILE 中指定其证书 (或在 SSL_CERT_DIR 中指定证书目录)");
}

// A directory in SSL_CERT_DIR is searched by subject hash, as `openssl rehash` names them.
TEST_F(HttpsClient, CertificateDirectoryInSslCertDirIsTrusted) {
  test::TempDir dir;
  std::ofstream(dir / cert_hash_name(0)) << cert_.cert_pem;
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);

  Response res = fetch(get("https://localhost:" + std::to_string(server_.port()) + "/x"), Timeouts::all(5s));
  EXPECT_EQ(res.body, "secure");
}

// Certificates are read only from regular files, and read before the exchange starts: a
// FIFO (which would wait for a writer for ever) named by SSL_CERT_FILE is an error, one
// among the hashed names of SSL_CERT_DIR is passed over.
TEST_F(HttpsClient, CertificateFilesThatAreNoRegularFileNeverHoldTheExchange) {
  test::TempDir dir;
  const std::string fifo = (dir / "fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string hashed = (dir / "certs" / cert_hash_name(0)).string();
  std::filesystem::create_directory(dir / "certs");
  ASSERT_EQ(::mkfifo(hashed.c_str(), 0600), 0);
  const std::string untrusted =
      "与 localhost:" + std::to_string(server_.port()) + " 的 TLS 握手失败: 证书不受信任";
  struct Case {
    const char* name;
    const char* variable;
    std::string value, error;  // error: the message's start, or empty for success
    std::string also_in_dir = "";
  } cases[] = {
      {"FIFO as the file", "SSL_CERT_FILE", fifo, "证书文件 " + fifo + " 不是普通文件 (来自 SSL_CERT_FILE)"},
      {"directory as the file", "SSL_CERT_FILE", dir.path().string(),
       "证书文件 " + dir.path().string() + " 不是普通文件 (来自 SSL_CERT_FILE)"},
      {"FIFO as the directory", "SSL_CERT_DIR", fifo, untrusted},
      {"FIFO under a hashed name", "SSL_CERT_DIR", (dir / "certs").string(), untrusted},
      {"FIFO beside the certificate", "SSL_CERT_DIR", (dir / "certs").string(), "", cert_hash_name(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.also_in_dir.empty()) std::ofstream(dir / "certs" / c.also_in_dir) << cert_.cert_pem;
    ::setenv(c.variable, c.value.c_str(), 1);
    const Request req = get("https://localhost:" + std::to_string(server_.port()) + "/x");
    if (c.error.empty()) {
      EXPECT_EQ(fetch(req, Timeouts::all(5s)).body, "secure");
    } else {
      EXPECT_THAT(failure_of<ConnectError>([&] { fetch(req, Timeouts::all(5s)); }),
                  ::testing::StartsWith(c.error));
    }
    ::unsetenv(c.variable);
  }
}

// Whether a message is in the user's words: with the peer's names and the parenthesised
// details of the system and the TLS library taken out, nothing English is left.
::testing::AssertionResult in_chinese(std::string text, const std::vector<std::string>& names) {
  const std::string original = text;
  for (const std::string& name : names)
    for (size_t at; (at = text.find(name)) != std::string::npos;) text.erase(at, name.size());
  const std::regex innermost(R"(\([^()]*\))");
  while (std::regex_search(text, innermost)) text = std::regex_replace(text, innermost, "");
  for (const char* term : {"SSL_CERT_FILE", "SSL_CERT_DIR", "TLS", "HTTP", "http://", "https://"})
    for (size_t at; (at = text.find(term)) != std::string::npos;) text.erase(at, std::strlen(term));
  std::smatch word;
  if (std::regex_search(text, word, std::regex("[A-Za-z]{2,}")))
    return ::testing::AssertionFailure() << "English \"" << word.str() << "\" in: " << original;
  if (!std::regex_search(original, std::regex("[\x80-\xff]")))
    return ::testing::AssertionFailure() << "no Chinese in: " << original;
  return ::testing::AssertionSuccess();
}

TEST_F(HttpsClient, EveryKindOfFailureIsSaidInChinese) {
  const std::string tls_peer = "localhost:" + std::to_string(server_.port());
  HttpStub plain;
  CannedResponse slow = CannedResponse::json(200, "{}");
  slow.delay = 3s;
  plain.on("GET", "/slow", slow);
  const int refused = closed_port();
  struct Case {
    const char* kind;
    std::function<void()> fail;
    std::vector<std::string> names;
  } cases[] = {
      {"refused",
       [&] { fetch(get("http://127.0.0.1:" + std::to_string(refused) + "/"), Timeouts::all(5s)); },
       {"127.0.0.1:" + std::to_string(refused)}},
      {"name not resolved",
       [] { fetch(get("http://nonexistent.invalid/"), Timeouts::all(5s)); },
       {"nonexistent.invalid"}},
      {"time-out",
       [&] {
         Timeouts limits = Timeouts::all(5s);
         limits.read = 100ms;
         fetch(get(plain.url() + "/slow"), limits);
       },
       {"127.0.0.1:" + std::to_string(plain.port())}},
      {"TLS to a plain server",
       [&] { fetch(get("https://127.0.0.1:" + std::to_string(plain.port()) + "/"), Timeouts::all(5s)); },
       {"127.0.0.1:" + std::to_string(plain.port())}},
      {"untrusted certificate",
       [&] { fetch(get("https://" + tls_peer + "/x"), Timeouts::all(5s)); },
       {tls_peer}},
      {"redirect",
       [&] {
         Response r;
         r.status = 307;
         r.headers = {{"Location", "https://elsewhere.example/"}};
         throw TransportError(describe_redirect(r));
       },
       {"https://elsewhere.example/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    try {
      c.fail();
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
      EXPECT_TRUE(in_chinese(e.what(), c.names));
    }
  }
}

TEST_F(HttpsClient, CertificateForAnotherHostNameIsAConnectError) {
  trust_test_certificate();
  std::string text = failure_of<ConnectError>(
      [&] { fetch(get("https://127.0.0.1:" + std::to_string(server_.port()) + "/x"), Timeouts::all(5s)); });
  EXPECT_EQ(text, "与 127.0.0.1:" + std::to_string(server_.port()) + " 的 TLS 握手失败: 证书与主机名不符");
}

TEST(ParseResponse, ReadsEachFramingAndRefusesWhatIsNotAWholeResponse) {
  struct Case {
    const char* bytes;
    bool head;
    int status;  // 0: refused
    const char* body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", false,
       200, "hello"},
      {"HTTP/1.0 404 Not Found\r\n\r\nto the end", false, 404, "to the end"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, 200, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", false, 0, nullptr},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 0, nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Le", false, 0, nullptr},
      {"SMTP ready\r\n\r\n", false, 0, nullptr},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello"},
      {"HTTP/1.1 103 Early Hints\r\n\r\n", false, 0, nullptr},
      {"", false, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    if (c.status == 0) {
      EXPECT_THROW(parse_response(c.bytes, c.head), TransportError);
      continue;
    }
    Response r = parse_response(c.bytes, c.head);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace zelvo::http
