// The console page that the dev server serves: each file with its type and the policy that
// keeps the page to its own origin and the loopback agent; nothing else is served as a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devserver/devserver_process.h"

namespace zelvo::test {
namespace {

using ::testing::HasSubstr;

TEST(DevServerWeb, ServesThePageFilesWithTheirPolicy) {
  DevServer server({"--task-interval", "0"});
  const auto& url = server.url();
  struct Case {
    const char* target;
    int status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},           {"/?from=mail", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"}, {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/app.css", 200, "text/css; charset=utf-8"},     {"/app.js/", 404, "application/json"},
      {"/web/app.js", 404, "application/json"},         {"/../app.js", 404, "application/json"},
      {"/missing.js", 404, "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = call(url, "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    if (c.status != 200) continue;
    EXPECT_THAT(r.header("Content-Security-Policy"), HasSubstr("connect-src 'self' http://127.0.0.1:*"));
    EXPECT_THAT(r.header("Content-Security-Policy"), HasSubstr("script-src 'self';"));
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r.body.empty());
  }
  auto page = call(url, "GET", "/");
  EXPECT_THAT(page.body, HasSubstr("src=\"/app.js\""));
  EXPECT_THAT(page.body, HasSubstr("href=\"/app.css\""));
  EXPECT_EQ(call(url, "POST", "/", "", std::string("{}")).status, 404) << "only GET serves the page";
  EXPECT_EQ(call(url, "GET", "/health").header("Content-Security-Policy"), "");
}

}  // namespace
}  // namespace zelvo::test
