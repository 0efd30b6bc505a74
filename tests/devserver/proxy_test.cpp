// The real zelvo behind an HTTP proxy: login and the workshop commands reach the dev server
// through tinyproxy when the environment names it, and not when no_proxy exempts the host.
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devserver/devserver_process.h"
#include "support/e2e.h"
#include "support/tinyproxy.h"

namespace zelvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ClientBehindProxy, CommandsGoThroughTheProxyInAbsoluteForm) {
  if (!Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
  DevServer server({"--user", "alice:wonder-land", "--task-interval", "0"});
  Tinyproxy proxy;
  TempDir home;
  RunOptions options{.home = home.path(), .env = {{"http_proxy", proxy.url()}, {"COLUMNS", "120"}}};

  auto login = run_zelvo({"login", "-s", server.url(), "-u", "alice", "-p", "wonder-land"}, options);
  ASSERT_EQ(login.exit_status, 0) << login.out << login.err;
  auto points = run_zelvo({"forge", "points"}, options);
  EXPECT_EQ(points.exit_status, 0) << points.out << points.err;
  auto earnings = run_zelvo({"earnings"}, options);
  EXPECT_EQ(earnings.exit_status, 0) << earnings.out << earnings.err;
  std::string log = proxy.log();
  for (const std::string& request : {"POST " + server.url() + "/api/auth/login HTTP/1.1",
                                     "GET " + server.url() + "/api/forge/points HTTP/1.1",
                                     "GET " + server.url() + "/api/my-devices HTTP/1.1"})
    EXPECT_THAT(log, HasSubstr(request));

  // Exempted by no_proxy with the port: straight to the server.
  options.env.push_back({"no_proxy", server.url().substr(std::string("http://").size())});
  auto direct = run_zelvo({"forge", "points"}, options);
  EXPECT_EQ(direct.exit_status, 0) << direct.out << direct.err;
  EXPECT_EQ(proxy.log(), log);
}

TEST(ClientBehindProxy, AProxyThatIsDownOrRefusesIsTheCauseShown) {
  if (!Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
  DevServer server({"--user", "alice:wonder-land", "--task-interval", "0"});
  std::optional<Tinyproxy> proxy;
  proxy.emplace(TinyproxyOptions{.basic_auth = "zelvo:s3cret"});
  TempDir home;
  const std::string port = std::to_string(proxy->port());

  auto refused = run_zelvo({"login", "-s", server.url(), "-u", "alice", "-p", "wonder-land"},
                           {.home = home.path(), .env = {{"http_proxy", proxy->url()}}});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(
      refused.out,
      HasSubstr("\n❌ 无法连接到服务器: " + server.url() + "\n   原因: 代理 127.0.0.1:" + port +
                " (来自 http_proxy) 拒绝了请求: 407 Proxy Authentication Required；代理要求用户名和密码"));

  const std::string with_password = "http://zelvo:s3cret@127.0.0.1:" + port;
  auto login = run_zelvo({"login", "-s", server.url(), "-u", "alice", "-p", "wonder-land"},
                         {.home = home.path(), .env = {{"HTTP_PROXY", with_password}}});
  EXPECT_EQ(login.exit_status, 0) << login.out << login.err;
  EXPECT_THAT(login.out + login.err, Not(HasSubstr("s3cret")));

  // The proxy gone: the command names it, never its password.
  proxy.reset();
  auto down = run_zelvo({"forge", "points"}, {.home = home.path(), .env = {{"all_proxy", with_password}}});
  EXPECT_EQ(down.exit_status, 1);
  EXPECT_THAT(down.out, HasSubstr("❌ 无法连接到服务器: " + server.url() + "\n   原因: 代理 127.0.0.1:" +
                                  port + " (来自 all_proxy) 无法连接: 127.0.0.1:" + port + " 拒绝连接"));
  EXPECT_THAT(down.out + down.err, Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace zelvo::test
