#include "api/client.h"

#include <functional>
#include <optional>
#include <typeindex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/http_stub.h"

namespace zelvo::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CannedResponse;
using test::HttpStub;

// What a call ended with: the value, or the failure's type and text.
struct CallResult {
  std::optional<Json> value;
  std::type_index kind = typeid(void);
  std::string text;
};

// The client stays bound to the event loop of its first request, so every call of a test
// runs on the same loop.
CallResult call(ApiClient& api, std::function<asio::awaitable<Json>(ApiClient&)> f) {
  thread_local asio::io_context io;
  io.restart();
  CallResult r;
  asio::co_spawn(io, f(api), [&](std::exception_ptr e, Json v) {
    if (!e) {
      r.value = std::move(v);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      r.kind = typeid(x);
      r.text = x.what();
    }
  });
  io.run();
  return r;
}

CallResult get(ApiClient& api, const std::string& path) {
  return call(api, [path](ApiClient& a) { return a.get(path); });
}

TEST(ApiClient, AnswersByTheJsonFirstRule) {
  struct Case {
    const char* name;
    CannedResponse answer;
    std::type_index kind;  // typeid(void): success
    std::string text;      // the failure's text, or the returned value's JSON
  };
  CannedResponse dropped;
  dropped.close_without_answer = true;
  CannedResponse html = CannedResponse::json(502, "<html><body>Bad Gateway</body></html>");
  html.content_type = "text/html";
  CannedResponse redirect = CannedResponse::json(307, R"({"moved": true})");
  redirect.headers = {{"Location", "https://elsewhere.example/x"}};
  const Case cases[] = {
      {"object", CannedResponse::json(200, R"({"a": 1})"), typeid(void), R"({"a":1})"},
      {"array", CannedResponse::json(200, "[1, 2]"), typeid(void), "[1,2]"},
      {"redirect is not followed and no answer", redirect, typeid(PlatformError),
       "HTTP 307，重定向到 https://elsewhere.example/x (不跟随重定向)"},
      {"redirect without JSON", CannedResponse::json(301, ""), typeid(PlatformError),
       "HTTP 301，重定向 (不跟随重定向)"},
      {"detail text", CannedResponse::json(404, R"({"detail": "Task not found"})"), typeid(PlatformError),
       "Task not found"},
      {"no detail", CannedResponse::json(401, "{}"), typeid(PlatformError), "HTTP 401"},
      {"detail number", CannedResponse::json(409, R"({"detail": 7})"), typeid(PlatformError), "7"},
      {"error page", html, typeid(MalformedResponseError), ""},
      {"empty body", CannedResponse::json(200, ""), typeid(MalformedResponseError), ""},
      {"error array", CannedResponse::json(500, "[1]"), typeid(MalformedResponseError), ""},
      {"dropped", dropped, typeid(http::TransportError), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub stub;
    stub.on("GET", "/x", c.answer);
    ApiClient api(stub.url(), "tok");
    CallResult r = get(api, "/x");
    EXPECT_EQ(r.kind, c.kind) << r.text;
    if (c.kind == typeid(void)) {
      ASSERT_TRUE(r.value);
      EXPECT_EQ(r.value->dump(), c.text);
    } else if (!c.text.empty()) {
      EXPECT_EQ(r.text, c.text);
    }
  }
}

TEST(ApiClient, TellsConnectionFailuresAndTimeOutsApart) {
  // A port that nothing listens on: bind one, note it, close it.
  unsigned short port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  ApiClient refused("http://127.0.0.1:" + std::to_string(port), "tok", 2s);
  CallResult r = get(refused, "/x");
  EXPECT_EQ(r.kind, typeid(http::ConnectError)) << r.text;

  HttpStub stub;
  CannedResponse slow = CannedResponse::json(200, "{}");
  slow.delay = 2s;
  stub.on("GET", "/slow", slow);
  ApiClient api(stub.url(), "tok", 200ms);
  r = get(api, "/slow");
  EXPECT_EQ(r.kind, typeid(http::TimeoutError)) << r.text;

  try {
    throw http::TimeoutError("t");
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_connection_failure(e));
  }
  EXPECT_FALSE(is_connection_failure(PlatformError(500, "x")));
  EXPECT_FALSE(is_connection_failure(http::TransportError("x")));
}

TEST(ApiClient, SendsTokenAndJsonToThePathAsGiven) {
  HttpStub stub;
  stub.on("GET", "/api/devices/7/status", CannedResponse::json(200, "{}"));
  stub.on("POST", "/api/tasks/5/accept", CannedResponse::json(200, "{}"));
  ApiClient api(stub.url() + "///", "tok-1");
  EXPECT_EQ(api.base_url(), stub.url());
  EXPECT_TRUE(get(api, "/api/devices/7/status").value);
  EXPECT_TRUE(call(api, [](ApiClient& a) { return a.post("/api/tasks/5/accept"); }).value);
  EXPECT_TRUE(call(api, [](ApiClient& a) {
                return a.post("/api/tasks/5/accept", Json{{"node_id", 7}, {"名", "值"}});
              }).value);

  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/devices/7/status");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(Json::parse(reqs[2].body), (Json{{"node_id", 7}, {"名", "值"}}));
}

TEST(ApiClient, FailsCleanlyAfterClose) {
  HttpStub stub;
  stub.on("GET", "/x", CannedResponse::json(200, "{}"));
  ApiClient used(stub.url(), "tok");
  ASSERT_TRUE(get(used, "/x").value);
  used.close();
  EXPECT_EQ(get(used, "/x").kind, typeid(http::TransportError));

  ApiClient unused(stub.url(), "tok");  // closed before its first request
  unused.close();
  EXPECT_EQ(get(unused, "/x").kind, typeid(http::TransportError));
  EXPECT_EQ(stub.requests().size(), 1u);
}

}  // namespace
}  // namespace zelvo::api
