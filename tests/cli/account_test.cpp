// login and logout, run as the built program against the HTTP stub with HOME in a temp dir.
#include <algorithm>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exit_status.h"
#include "base/files.h"
#include "base/json.h"
#include "cli/commands.h"
#include "support/e2e.h"
#include "support/http_stub.h"

namespace zelvo {
namespace {

using test::CannedResponse;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

CannedResponse raw(int status, std::string body, std::string content_type) {
  CannedResponse r = CannedResponse::json(status, std::move(body));
  r.content_type = std::move(content_type);
  return r;
}

CannedResponse dropped() {
  CannedResponse r;
  r.close_without_answer = true;
  return r;
}

// A loopback port that nothing listens on: connections are refused at once.
const std::string REFUSED = "127.0.0.1:1";

class Login : public ::testing::Test {
 protected:
  std::filesystem::path config_path() const { return home.path() / ".zelvo" / "config.json"; }

  test::RunResult run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    return test::run_zelvo(args, {.home = home.path(), .stdin_text = std::move(input)});
  }
  test::RunResult login(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"login", "-s", stub.url(), "-u", "alice", "-p", "s3cret-pw"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  void accept_login(const std::string& token = "tok-abc") {
    stub.on("POST", "/api/auth/login",
            CannedResponse::json(200, R"({"token": ")" + token + R"(", "user": {}})"));
  }
  // Output must never carry the password or the token.
  void expect_no_secrets(const test::RunResult& r) {
    for (const char* secret : {"s3cret-pw", "tok-abc"}) {
      EXPECT_THAT(r.out, Not(HasSubstr(secret)));
      EXPECT_THAT(r.err, Not(HasSubstr(secret)));
    }
  }

  test::HttpStub stub;
  test::TempDir home;
};

TEST_F(Login, SucceedsWithOptionsAndStoresTheRecord) {
  accept_login();
  auto r = login();
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;

  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/auth/login");
  EXPECT_EQ(reqs[0].body, R"({"username": "alice", "password": "s3cret-pw"})");
  EXPECT_THAT(reqs[0].header("Content-Type"), HasSubstr("application/json"));
  EXPECT_EQ(reqs[0].header("Authorization"), "");

  EXPECT_EQ(read_file(config_path()),
            "{\n  \"server\": \"" + stub.url() +
                "\",\n  \"token\": \"tok-abc\",\n  \"username\": \"alice\",\n  \"upstream\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_THAT(r.out, HasSubstr(" ⚡  Z E L V O   C L I   v2.0.0\n"));
  EXPECT_THAT(r.out, HasSubstr("\n\n⏳ 正在连接到 " + stub.url() + "...\n"));
  EXPECT_THAT(r.out, EndsWith("\n\n✅ 登录成功！\n"
                              "   用户名: alice\n"
                              "   服务器: " +
                              stub.url() +
                              "\n"
                              "\n   💡 运行 zelvo start 开始贡献算力！\n"
                              "   💡 运行 zelvo forge list 进入超算工坊！\n"));
  // The password was sent and is kept nowhere.
  EXPECT_THAT(read_file(config_path()), Not(HasSubstr("s3cret-pw")));
  EXPECT_THAT(r.out, Not(HasSubstr("s3cret-pw")));
}

// Each address either is refused before anything is asked or sent, or is stored as typed
// (trailing slashes gone, "https://" put in front unless it names its scheme) and asked in
// the form the network wants. The stub serves as the proxy, so that the request line and
// Host header of any host name are seen without a name lookup.
TEST_F(Login, ServerAddressesAreCheckedAndSentInTheirAsciiForm) {
  struct Case {
    std::string typed;
    std::string shown;                 // the address stored and shown; for a refusal, as the message shows it
    std::string problem;               // why it is refused, or empty
    std::string method, target, host;  // what reaches the proxy
  };
  const std::string login = "/api/auth/login";
  const Case cases[] = {
      {"例子.测试", "https://例子.测试", "", "CONNECT", "xn--fsqu00a.xn--0zwm56d:443",
       "xn--fsqu00a.xn--0zwm56d:443"},
      {"http://例子.测试", "http://例子.测试", "", "POST", "http://xn--fsqu00a.xn--0zwm56d" + login,
       "xn--fsqu00a.xn--0zwm56d"},
      {"http://faß.de:8080/", "http://faß.de:8080", "", "POST", "http://xn--fa-hia.de:8080" + login,
       "xn--fa-hia.de:8080"},  // non-transitional: ß stays ß
      {"HTTP://Bücher.Example/base//", "HTTP://Bücher.Example/base", "", "POST",
       "http://xn--bcher-kva.example/base" + login, "xn--bcher-kva.example"},
      {"http://ＥＸＡＭＰＬＥ。com", "http://ＥＸＡＭＰＬＥ。com", "", "POST", "http://example.com" + login,
       "example.com"},
      {"http://host.example/路径", "http://host.example/路径", "", "POST", "http://host.example/路径" + login,
       "host.example"},
      {"httpbin.example", "https://httpbin.example", "", "CONNECT", "httpbin.example:443",
       "httpbin.example:443"},
      {"http-api.example.com/", "https://http-api.example.com", "", "CONNECT", "http-api.example.com:443",
       "http-api.example.com:443"},
      {"httpbox:1/", "https://httpbox:1", "", "CONNECT", "httpbox:1", "httpbox:1"},
      {"hTtPs://Host.Example", "hTtPs://Host.Example", "", "CONNECT", "Host.Example:443", "Host.Example:443"},
      {"localhost:8000", "https://localhost:8000", "", "CONNECT", "localhost:8000", "localhost:8000"},
      {"http://[::1]:9/", "http://[::1]:9", "", "POST", "http://[::1]:9" + login, "[::1]:9"},
      {"ftp://files.example", "ftp://files.example", "只支持 http:// 和 https://", "", "", ""},
      {"FTP://files.example/", "FTP://files.example", "只支持 http:// 和 https://", "", "", ""},
      {"file:///etc/passwd", "file:///etc/passwd", "只支持 http:// 和 https://", "", "", ""},
      {"javascript://x", "javascript://x", "只支持 http:// 和 https://", "", "", ""},
      {"http://host/base?x#y", "http://host/base?x#y", "不能包含查询参数 ?", "", "", ""},
      {"http://host/base#top", "http://host/base#top", "不能包含片段 #", "", "", ""},
      {"https://alice:s3cret-pw@host.example/", "https://***@host.example", "不能包含用户名或密码", "", "",
       ""},
      {"http://host:8080/ b", "http://host:8080/ b", "含有空白字符", "", "", ""},
      {"http://例子.测试\u3000", "http://例子.测试\u3000", "含有空白字符", "", "", ""},
      {"http://host\r.example", "http://host\uFFFD.example", "含有控制字符", "", "", ""},
      {"http://host\u202E.example", "http://host\uFFFD.example", "含有控制字符", "", "", ""},
      {"http://host\xff.example", "http://host\uFFFD.example", "含有不是 UTF-8 的字节", "", "", ""},
      {"http://[www.example.com]/", "http://[www.example.com]", "方括号内须为 IPv6 地址", "", "", ""},
      {"http://[::1", "http://[::1", "方括号内须为 IPv6 地址", "", "", ""},
      {"http://host:99999", "http://host:99999", "端口须为 0 到 65535 的数字", "", "", ""},
      {"http://host:http", "http://host:http", "端口须为 0 到 65535 的数字", "", "", ""},
      {"/", "https://", "缺少主机名", "", "", ""},
      {"http://:8080", "http://:8080", "缺少主机名", "", "", ""},
      {"http://例子-.测试", "http://例子-.测试", "主机名不是有效的国际化域名", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    stub.clear_requests();
    auto r = test::run_zelvo(
        {"login", "-s", c.typed, "-u", "a", "-p", "b"},
        {.home = home.path(), .env = {{"http_proxy", stub.url()}, {"https_proxy", stub.url()}}});
    EXPECT_EQ(r.exit_status, 1);  // the proxy answers 404 to every request
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    if (!c.problem.empty()) {
      EXPECT_THAT(r.out, EndsWith("\n❌ 服务器地址无效: " + c.shown + " (" + c.problem + ")\n"));
      EXPECT_THAT(r.out, Not(HasSubstr("正在连接到")));
      EXPECT_THAT(r.out, Not(HasSubstr("s3cret-pw")));
      EXPECT_TRUE(stub.requests().empty());
      continue;
    }
    EXPECT_THAT(r.out, HasSubstr("\n⏳ 正在连接到 " + c.shown + "...\n"));
    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].header("Host"), c.host);
  }
  // On success the normalised address is what is stored.
  accept_login();
  auto r = run({"login", "-s", stub.url() + "//", "-u", "a", "-p", "b"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(parse_json(read_file(config_path()))["server"], stub.url());
}

// The password can come without a prompt and without showing up in the process list:
// from ZELVO_PASSWORD, or piped in (`echo $PW | zelvo login -s … -u …`); -p comes first.
TEST_F(Login, PasswordFromTheEnvironmentOrAPipe) {
  accept_login();
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> input;
    std::string sent;
  } cases[] = {
      {"environment", {}, {{"ZELVO_PASSWORD", "from env"}}, std::nullopt, "from env"},
      {"option before environment",
       {"-p", "from option"},
       {{"ZELVO_PASSWORD", "from env"}},
       std::nullopt,
       "from option"},
      {"empty environment: piped", {}, {{"ZELVO_PASSWORD", ""}}, "from pipe\n", "from pipe"},
      {"piped", {}, {}, "from pipe\n", "from pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.clear_requests();
    std::vector<std::string> args{"login", "-s", stub.url(), "-u", "alice"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = test::run_zelvo(args, {.home = home.path(), .env = c.env, .stdin_text = c.input});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(parse_json(stub.requests()[0].body)["password"], c.sent);
    EXPECT_EQ(r.out.find("🔑 密码: ") != std::string::npos, c.input.has_value());
  }
}

TEST_F(Login, PromptsForWhatIsMissing) {
  accept_login();
  // An empty option counts as absent.
  auto r = run({"login", "-p", ""}, stub.url() + "\n张三\r\npw from pipe\n");
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("🔗 服务器地址: 👤 用户名: 🔑 密码: \n⏳ 正在连接到 " + stub.url()));
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(parse_json(stub.requests()[0].body), (Json{{"username", "张三"}, {"password", "pw from pipe"}}));
  EXPECT_THAT(read_file(config_path()), HasSubstr("\"username\": \"张三\""));
}

TEST_F(Login, EndOfInputAtAPromptIsAnUnhandledFailure) {
  for (const std::string input : {"", "server-only\n"}) {
    SCOPED_TRACE(input);
    auto r = run({"login"}, input);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err, "");
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(config_path()));
  }
}

TEST_F(Login, UpstreamSettings) {
  accept_login();
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::optional<std::string> input;
    std::string upstream;  // as stored
    bool prompted;
  } cases[] = {
      {"url and key",
       {"--upstream-url", "http://llm:8000/v1/", "--upstream-key", "k1"},
       std::nullopt,
       R"({"url": "http://llm:8000/v1/", "key": "k1", "models": {}})",
       false},
      {"url only: the key is asked",
       {"--upstream-url", "http://llm"},
       "typed-key\n",
       R"({"url": "http://llm", "key": "typed-key", "models": {}})",
       true},
      {"url only, empty key typed",
       {"--upstream-url", "http://llm"},
       "\n",
       R"({"url": "http://llm", "key": "", "models": {}})",
       true},
      {"key without url is ignored", {"--upstream-key", "k1"}, std::nullopt, "{}", false},
      {"empty url counts as absent", {"--upstream-url", ""}, std::nullopt, "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"login", "-s", stub.url(), "-u", "alice", "-p", "pw"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args, c.input);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(dump_line(parse_json(read_file(config_path()))["upstream"], false), c.upstream);
    EXPECT_EQ(r.out.find("上游API Key: ") != std::string::npos, c.prompted);
    if (c.prompted) {  // asked only after the platform accepted the login
      EXPECT_LT(r.out.find("正在连接到"), r.out.find("上游API Key: "));
    }
  }
}

TEST_F(Login, FailuresReportAndKeepTheEarlierLogin) {
  const std::string earlier = "{\n  \"server\": \"https://old\",\n  \"token\": \"old\"\n}";
  ensure_dir(home.path() / ".zelvo", 0700);
  write_file_atomic(config_path(), earlier, 0600);

  struct Case {
    std::string name;
    CannedResponse response;
    std::string message;
  } cases[] = {
      {"401 with detail", CannedResponse::json(401, R"({"detail": "用户名或密码错误 [x]"})"),
       "❌ 登录失败: 用户名或密码错误 [x]\n"},
      {"403 without detail", CannedResponse::json(403, R"({"error": "no"})"), "❌ 登录失败: 未知错误\n"},
      {"422 with a list as detail", CannedResponse::json(422, R"({"detail": [{"msg": "bad"}]})"),
       "❌ 登录失败: [{'msg': 'bad'}]\n"},
      {"500 with an HTML body", raw(500, "<html><body>Internal Server Error</body></html>", "text/html"),
       "❌ 错误: "},
      {"200 without token", CannedResponse::json(200, R"({"user": "alice"})"), "❌ 错误: "},
      {"200 with a null token", CannedResponse::json(200, R"({"token": null})"), "❌ 错误: "},
      {"200 not JSON", raw(200, "OK", "text/plain"),
       "❌ 错误: 服务器的应答 (HTTP 200) 不是 JSON；" + stub.url() + " 是平台的地址吗?\n"},
      {"empty token", CannedResponse::json(200, R"({"token": ""})"),
       "❌ 登录失败: 服务器返回的令牌无效 (为空或含控制字符)\n"},
      {"token with CR LF", CannedResponse::json(200, R"({"token": "abc\r\nX-Evil: 1"})"),
       "❌ 登录失败: 服务器返回的令牌无效 (为空或含控制字符)\n"},
      {"token with ESC", CannedResponse::json(200, R"({"token": "\u001b[31m"})"),
       "❌ 登录失败: 服务器返回的令牌无效 (为空或含控制字符)\n"},
      {"200 with a JSON array", CannedResponse::json(200, "[]"), "❌ 错误: "},
      {"dropped connection", dropped(), "❌ 错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.on("POST", "/api/auth/login", c.response);
    auto r = login();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.out, HasSubstr("\n" + c.message));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(config_path()), earlier);
    expect_no_secrets(r);
  }
}

TEST_F(Login, RefusedConnection) {
  auto r = run({"login", "-s", "http://" + REFUSED, "-u", "a", "-p", "s3cret-pw"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.out, EndsWith("\n❌ 无法连接到服务器: http://" + REFUSED + "\n   原因: " + REFUSED +
                              " 拒绝连接 (Connection refused)\n"));
  EXPECT_FALSE(std::filesystem::exists(config_path()));
  expect_no_secrets(r);
}

TEST_F(Login, AWriteFailureIsReported) {
  accept_login();
  write_file_atomic(home.path() / ".zelvo", "in the way", 0600);  // a file where the directory goes
  auto r = login();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.out, HasSubstr("\n❌ 错误: "));
  expect_no_secrets(r);
}

// A server that takes the connection and never answers: the time limit ends the wait. The
// command is called here with a limit of one second rather than the program's fifteen.
TEST_F(Login, SilentServerTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string server = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const char* old = std::getenv("HOME");
  const std::optional<std::string> old_home = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", home.path().c_str(), 1);
  ::testing::internal::CaptureStdout();
  std::optional<int> status;
  try {
    cli::cmd_login(
        {.server = server, .username = "a", .password = "b", .upstream_url = {}, .upstream_key = {}},
        std::chrono::seconds(1));
  } catch (const ExitStatus& e) {
    status = e.status;
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  ::close(fd);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(out, HasSubstr("❌ 错误: 请求超时"));
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

// The platform is told to drop the token first; then only the configuration goes.
TEST_F(Login, LogoutDeletesOnlyTheConfiguration) {
  accept_login();
  ASSERT_EQ(login().exit_status, 0);
  write_file_atomic(home.path() / ".zelvo" / "state.json", R"({"node_id": 1})", 0644);
  write_file_atomic(home.path() / ".zelvo" / "worker.pid", "123", 0644);
  stub.on("POST", "/api/auth/logout", CannedResponse::json(200, R"({"ok": true})"));
  stub.clear_requests();

  for (int i = 0; i < 2; ++i) {  // a second logout finds nothing and succeeds all the same
    auto r = run({"logout"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "✅ 已退出登录\n");
    EXPECT_FALSE(std::filesystem::exists(config_path()));
  }
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".zelvo" / "state.json"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".zelvo" / "worker.pid"));
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/auth/logout");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-abc");
}

// A platform that cannot be told never keeps anyone logged in here.
TEST_F(Login, LogoutGoesOnWhenThePlatformCannotBeTold) {
  struct Case {
    std::string name, config, note;
  } cases[] = {
      {"error answer", R"({"server": ")" + stub.url() + R"(", "token": "t"})", "HTTP 404"},
      {"unreachable", R"({"server": "http://)" + REFUSED + R"(", "token": "t"})", ""},
      {"damaged file", R"({"server": )", "-"},
      {"no token", R"({"server": ")" + stub.url() + R"("})", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ensure_dir(home.path() / ".zelvo", 0700);
    write_file_atomic(config_path(), c.config, 0600);
    stub.clear_requests();
    auto r = run({"logout"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    if (c.note == "-") {  // nothing that could be sent
      EXPECT_EQ(r.out, "✅ 已退出登录\n");
      EXPECT_TRUE(stub.requests().empty());
    } else {
      EXPECT_THAT(r.out, ::testing::StartsWith("✅ 已退出登录\n   未能通知服务器 (本地已退出): " + c.note));
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    }
  }
}

TEST_F(Login, LogoutFailureIsUnhandled) {
  std::filesystem::create_directories(config_path());  // a directory cannot be unlinked
  auto r = run({"logout"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err, "");
  EXPECT_THAT(r.out, Not(HasSubstr("已退出登录")));
}

}  // namespace
}  // namespace zelvo
