// Which requests the agent answers, and which pages may read the answers.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_client.h"
#include "device/agent.h"
#include "device/origins.h"

namespace zelvo::device {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

TEST(AgentHost, OnlyTheLoopbackAddressIsAnswered) {
  struct Case {
    std::string host_lines;  // the request's Host header lines
    bool answered;
  };
  const Case cases[] = {
      {"", true},  // HTTP/1.0 clients and tools; a browser always names the host
      {"Host: 127.0.0.1\r\n", true},
      {"Host: 127.0.0.1:19527\r\n", true},
      {"Host: localhost\r\n", true},
      {"Host: LocalHost:8080\r\n", true},
      {"Host: [::1]\r\n", true},
      {"Host: [::1]:19527\r\n", true},
      // A page whose own name was made to resolve to 127.0.0.1 names itself.
      {"Host: rebind.example\r\n", false},
      {"Host: rebind.example:19527\r\n", false},
      {"Host: 127.0.0.1.rebind.example\r\n", false},
      {"Host: localhost.rebind.example\r\n", false},
      {"Host: 127.0.0.2\r\n", false},
      {"Host: ::1\r\n", false},
      {"Host: localhost:19527x\r\n", false},
      {"Host: \r\n", false},
      {"Host: localhost\r\nHost: rebind.example\r\n", false},
  };
  for (std::string method : {"GET /detect", "GET /health", "OPTIONS /detect", "POST /detect"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(method + " with " + c.host_lines);
      std::string report = "{}";
      auto answer = agent_response(method + " HTTP/1.1\r\n" + c.host_lines + "\r\n", OriginPolicy(), &report);
      ASSERT_TRUE(answer.has_value());
      if (c.answered) {
        EXPECT_THAT(answer->text, ::testing::Not(StartsWith("HTTP/1.0 403")));
      } else {
        EXPECT_THAT(answer->text, StartsWith("HTTP/1.0 403 Forbidden\r\n"));
        EXPECT_TRUE(answer->refused);
        EXPECT_THAT(parse_response(answer->text).headers,
                    ::testing::Not(::testing::Contains(StartsWith("Access-Control"))));
      }
    }
  }
}

TEST(OriginPolicy, BeforeTheFirstLoginEveryPageMayRead) {
  OriginPolicy open;
  EXPECT_EQ(open.allow_origin(std::nullopt), "*");
  EXPECT_EQ(open.allow_origin("https://anywhere.example"), "*");
  EXPECT_FALSE(open.varies());
}

TEST(OriginPolicy, AfterALoginOnlyLoopbackAndThePlatformsSite) {
  struct Case {
    std::string server;
    std::optional<std::string> origin;
    bool allowed;
  };
  const std::string zelvo = "https://api.zelvo-platform.com";
  const Case cases[] = {
      {zelvo, std::nullopt, false},
      {zelvo, "http://127.0.0.1:8080", true},
      {zelvo, "http://localhost:3000", true},
      {zelvo, "https://LOCALHOST", true},
      {zelvo, "http://[::1]:8000", true},
      {zelvo, "https://zelvo-platform.com", true},
      {zelvo, "https://www.zelvo-platform.com", true},
      {zelvo, "http://console.zelvo-platform.com:8443", true},
      {zelvo, "https://zelvo-platform.com.evil.example", false},
      {zelvo, "https://evilzelvo-platform.com", false},
      {zelvo, "https://evil.example", false},
      {zelvo, "null", false},
      {zelvo, "", false},
      {zelvo, "https://zelvo-platform.com/", false},  // not an origin
      {zelvo, "https://user@zelvo-platform.com", false},
      {zelvo, "ftp://zelvo-platform.com", false},
      {zelvo, "http://127.0.0.2", false},
      // The public suffix list decides where a site ends: below a shared suffix each
      // name is a site of its own.
      {"https://zelvo.github.io", "https://zelvo.github.io", true},
      {"https://zelvo.github.io", "https://evil.github.io", false},
      {"https://platform.zelvo.co.uk", "https://www.zelvo.co.uk", true},
      {"https://platform.zelvo.co.uk", "https://other.co.uk", false},
      // An address is a site of its own.
      {"http://192.168.1.10:8000", "http://192.168.1.10", true},
      {"http://192.168.1.10:8000", "http://192.168.1.11:8000", false},
      // A server stored without a scheme is still understood.
      {"zelvo-platform.com:8000", "https://www.zelvo-platform.com", true},
      // An internationalised name is stored as typed; browsers send its ASCII form.
      {"http://例子.测试:8000", "http://xn--fsqu00a.xn--0zwm56d", true},
      {"https://API.Bücher.example", "https://www.xn--bcher-kva.example", true},
      {"bücher.example", "https://xn--bcher-kva.example", true},
      {"https://bücher.example", "https://xn--bchern-3ya.example", false},
      {"https://例子.测试", "https://例子.测试", false},  // no browser sends it so
      // A stored server that names no host leaves only this machine's pages.
      {"", "https://evil.example", false},
      {"", "http://localhost:8000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " / " + c.origin.value_or("(no Origin)"));
    OriginPolicy policy(c.server);
    EXPECT_TRUE(policy.varies());
    auto allowed = policy.allow_origin(c.origin);
    if (c.allowed)
      EXPECT_EQ(allowed, c.origin);  // echoed as received
    else
      EXPECT_EQ(allowed, std::nullopt);
  }
}

TEST(OriginPolicy, HeadersKeepTheirOrderWithTheEchoedOriginAndVary) {
  struct Case {
    std::string request_line;
    std::optional<std::string> origin;
    std::vector<std::string> headers;
  };
  const std::string methods = "Access-Control-Allow-Methods: GET, OPTIONS";
  const std::string allow_headers = "Access-Control-Allow-Headers: Content-Type";
  const std::string page = "http://localhost:3000";
  const std::string echoed = "Access-Control-Allow-Origin: " + page;
  const Case cases[] = {
      {"GET /detect",
       page,
       {"Content-Type: application/json; charset=utf-8", echoed, methods, allow_headers, "Vary: Origin"}},
      {"GET /",
       "https://evil.example",
       {"Content-Type: application/json; charset=utf-8", methods, allow_headers, "Vary: Origin"}},
      {"GET /health", page, {"Content-Type: application/json", echoed, "Vary: Origin"}},
      {"GET /health", std::nullopt, {"Content-Type: application/json", "Vary: Origin"}},
      {"OPTIONS /anything", page, {echoed, methods, allow_headers, "Vary: Origin"}},
      {"OPTIONS /anything", "https://evil.example", {methods, allow_headers, "Vary: Origin"}},
      {"GET /missing", page, {}},
  };
  OriginPolicy policy("https://api.zelvo-platform.com");
  std::string report = R"({"agent_version": "2.0.0"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line + " from " + c.origin.value_or("(no Origin)"));
    std::string request = c.request_line + " HTTP/1.1\r\nHost: localhost\r\n";
    if (c.origin) request += "Origin: " + *c.origin + "\r\n";
    auto answer = agent_response(request + "\r\n", policy, &report);
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(parse_response(answer->text).headers, ElementsAreArray(c.headers));
  }
}

TEST(AgentResponse, AReportRequestWithoutTheReportOnlySaysItWantsOne) {
  auto answer = agent_response("GET /detect HTTP/1.1\r\nHost: localhost\r\n\r\n", OriginPolicy());
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->wants_report);
  EXPECT_EQ(answer->text, "");
  std::string report = "{}";
  answer = agent_response("GET /detect HTTP/1.1\r\nHost: localhost\r\n\r\n", OriginPolicy(), &report);
  EXPECT_FALSE(answer->wants_report);
  EXPECT_THAT(answer->text, ::testing::EndsWith("\r\n\r\n{}"));
}

}  // namespace
}  // namespace zelvo::device
