#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "device/agent.h"
#include "agent_client.h"
#include "fake_tools.h"
#include "support/e2e.h"

namespace zelvo::device {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// `n` short header lines, 36 bytes each.
std::string many_headers(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("X-Pad-{:05}: {:020}\r\n", i, i);
  return out;
}

const std::vector<std::string> CORS = {"Access-Control-Allow-Origin: *",
                                       "Access-Control-Allow-Methods: GET, OPTIONS",
                                       "Access-Control-Allow-Headers: Content-Type"};

class AgentService : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.add("nvidia-smi", "RTX 显卡, 8192, 8.6\n");
    tools_.add("lsblk", "NAME TRAN ROTA\nnvme0n1 nvme 0\n");
    server_ = start_agent_service(0);
    port_ = server_->port();
  }

  test::FakeTools tools_;
  std::unique_ptr<AgentServer> server_;
  int port_ = 0;
};

TEST_F(AgentService, AnswersEachRequestKindWithExactlyItsHeaders) {
  struct Case {
    std::string request;
    std::string status_line;
    std::vector<std::string> headers;
    const char* body;  // nullptr: checked separately
  };
  std::vector<std::string> detect_headers = {"Content-Type: application/json; charset=utf-8"};
  detect_headers.insert(detect_headers.end(), CORS.begin(), CORS.end());
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.0 200 OK",
       {"Content-Type: application/json", "Access-Control-Allow-Origin: *"},
       R"({"status":"ok","agent":"zelvo"})"},
      {"GET /detect HTTP/1.1\r\nHost: localhost\r\nOrigin: https://example.test\r\n\r\n", "HTTP/1.0 200 OK",
       detect_headers, nullptr},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", detect_headers, nullptr},
      {"GET /detect/ HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found", {}, ""},
      {"GET /Detect HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found", {}, ""},
      {"GET /detect?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found", {}, ""},
      {"GET /health/ HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found", {}, ""},
      {"OPTIONS /nothing/here HTTP/1.1\r\nAccess-Control-Request-Method: GET\r\n\r\n", "HTTP/1.0 200 OK",
       CORS, ""},
      {"OPTIONS /detect HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK", CORS, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Response r = parse_response(exchange(port_, c.request));
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_THAT(r.server, StartsWith("Server: "));
    EXPECT_TRUE(std::regex_match(r.date, std::regex(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                                    R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                                    R"(\d{4} \d\d:\d\d:\d\d GMT)")))
        << r.date;
    EXPECT_THAT(r.headers, ElementsAreArray(c.headers));
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    } else {
      Json report = parse_json(r.body);
      std::vector<std::string> keys;
      for (auto& [k, v] : report.items()) keys.push_back(k);
      EXPECT_THAT(keys,
                  ElementsAre("agent_version", "timestamp", "os", "cpu", "gpu", "ram", "storage", "summary"));
      EXPECT_EQ(report["gpu"]["name"], "RTX 显卡");
      EXPECT_EQ(report["summary"]["gpu_vram_mb"], 8192);
      EXPECT_EQ(report["storage"]["type"], "nvme");
      EXPECT_EQ(report["os"]["system"], "Linux");
      EXPECT_THAT(r.body, HasSubstr("\"name\": \"RTX 显卡\""));  // one line, not escaped
      EXPECT_EQ(r.body.find('\n'), std::string::npos);
      EXPECT_TRUE(std::regex_match(report["timestamp"].get<std::string>(),
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
    }
  }
}

TEST_F(AgentService, RequestsItDoesNotHandleGetTheServersErrorAnswers) {
  struct Case {
    std::string request;
    std::string status_line;
    bool has_body;
  };
  const Case cases[] = {
      {"POST /detect HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1", "HTTP/1.0 501 Not Implemented", true},
      {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented", true},
      {"get /detect HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented", true},
      {"HEAD /health HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented", false},
      {"NONSENSE\r\n\r\n", "HTTP/1.0 400 Bad Request", true},
      {"GET /detect HTTP/x.y\r\n\r\n", "HTTP/1.0 400 Bad Request", true},
      {"GET " + std::string(AGENT_MAX_HEADER_BYTES + 100, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.0 414 URI Too Long", true},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(AGENT_MAX_HEADER_BYTES + 100, 'b') + "\r\n\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large", true},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(1024 * 1024, 'b') + "\r\n\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large", true},
      {"GET / HTTP/1.1\r\n" + many_headers(2000) + "\r\n", "HTTP/1.0 431 Request Header Fields Too Large",
       true},
      // A body is never read, whatever its size or framing.
      {"POST /detect HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n" + std::string(100000, 'x'),
       "HTTP/1.0 501 Not Implemented", true},
      {"POST /detect HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nx=1\r\n0\r\n\r\n",
       "HTTP/1.0 501 Not Implemented", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line + " for " + c.request.substr(0, 40));
    Response r = parse_response(exchange(port_, c.request));
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_THAT(r.server, StartsWith("Server: "));
    EXPECT_THAT(r.date, StartsWith("Date: "));
    EXPECT_THAT(r.headers, ::testing::Contains("Connection: close"));
    EXPECT_THAT(r.headers, ::testing::Not(::testing::Contains(CORS[0])));
    if (c.has_body) {
      EXPECT_THAT(r.body, HasSubstr(c.status_line.substr(9)));
      EXPECT_THAT(r.headers, ::testing::Contains("Content-Length: " + std::to_string(r.body.size())));
    } else {
      EXPECT_THAT(r.body, IsEmpty());
    }
  }
  // Still serving afterwards.
  EXPECT_EQ(parse_response(exchange(port_, "GET /health HTTP/1.0\r\n\r\n")).status_line, "HTTP/1.0 200 OK");
}

TEST_F(AgentService, TheRequestLineAndHeadersMayTakeExactlyTheLimitInAll) {
  const std::string start = "GET /health HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  for (size_t total : {AGENT_MAX_HEADER_BYTES, AGENT_MAX_HEADER_BYTES + 1}) {
    const std::string request = start + std::string(total - start.size() - end.size(), 'p') + end;
    ASSERT_EQ(request.size(), total);
    EXPECT_EQ(
        parse_response(exchange(port_, request)).status_line,
        total == AGENT_MAX_HEADER_BYTES ? "HTTP/1.0 200 OK" : "HTTP/1.0 431 Request Header Fields Too Large")
        << total;
  }
}

TEST_F(AgentService, AClientThatLeavesEarlyDoesNotStopTheService) {
  int fd = connect_to(port_);
  send_all(fd, "GET /heal");
  ::close(fd);
  EXPECT_THAT(exchange(port_, "GET /health HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.0 200 OK\r\n"));
}

TEST_F(AgentService, AFailingReportEndsOnlyThatConnection) {
  tools_.add_unrunnable("nvidia-smi");
  EXPECT_EQ(exchange(port_, "GET /detect HTTP/1.1\r\n\r\n"), "");  // no status line at all
  EXPECT_THAT(exchange(port_, "GET /health HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.0 200 OK\r\n"));
}

TEST_F(AgentService, ShutdownStopsServingAndFreesThePortWhenDestroyed) {
  EXPECT_TRUE(server_->serving());
  server_->shutdown();
  EXPECT_FALSE(server_->serving());
  server_->shutdown();  // a second call does nothing
  server_.reset();
  auto again = bind_agent_service(port_);
  EXPECT_EQ(again->port(), port_);
}

// Only refused requests are drained before the connection closes, so the flag has to
// follow the answer: the server's own error answers, never the agent's 200s and 404s.
TEST(AgentResponse, MarksOnlyTheServersErrorAnswersAsRefused) {
  struct Case {
    std::string request;
    std::string status_line;
    bool refused;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK", false},
      {"OPTIONS /detect HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK", false},
      {"GET /missing HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found", false},
      {"POST /detect HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1", "HTTP/1.0 501 Not Implemented", true},
      {"HEAD /health HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented", true},
      {"NONSENSE\r\n\r\n", "HTTP/1.0 400 Bad Request", true},
      {"GET " + std::string(AGENT_MAX_HEADER_BYTES, 'a'), "HTTP/1.0 414 URI Too Long", true},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(AGENT_MAX_HEADER_BYTES, 'b'),
       "HTTP/1.0 431 Request Header Fields Too Large", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    auto answer = agent_response(c.request, OriginPolicy());
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(answer->text, StartsWith(c.status_line + "\r\n"));
    EXPECT_EQ(answer->refused, c.refused);
  }
  EXPECT_FALSE(
      agent_response("GET /health HTTP/1.1\r\n", OriginPolicy()).has_value());  // head not finished yet
}

TEST(AgentBind, RefusesTakenAndImpossiblePorts) {
  auto first = bind_agent_service(0);
  EXPECT_THROW(bind_agent_service(first->port()), std::system_error);
  try {
    bind_agent_service(first->port());
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()),
              fmt::format("无法监听 127.0.0.1:{}: 端口已被占用 (Address already in use)", first->port()));
  }
  EXPECT_THROW(bind_agent_service(65536), std::out_of_range);
  EXPECT_THROW(bind_agent_service(-1), std::out_of_range);
}

TEST(AgentBind, BoundConnectionsWaitUntilServingStarts) {
  test::FakeTools tools;
  auto server = bind_agent_service(0);
  int fd = connect_to(server->port());
  ASSERT_GE(fd, 0);  // accepted by the backlog
  send_all(fd, "GET /health HTTP/1.0\r\n\r\n");
  serve_agent_service(*server);
  EXPECT_THAT(read_all(fd), StartsWith("HTTP/1.0 200 OK\r\n"));
  ::close(fd);
  EXPECT_THROW(serve_agent_service(*server), std::logic_error);
}

TEST(HttpDate, FormatsInTheHttpForm) {
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// --- the two agent commands, run as programs -------------------------------------------

int free_port() {
  auto probe = bind_agent_service(0);
  return probe->port();
}

// A program started in the background with its output going to a file.
struct Background {
  test::TempDir dir;
  std::filesystem::path out_file = dir / "out";
  std::filesystem::path err_file = dir / "err";
  test::Child child;

  // `config`, when given, is the stored login the program finds in its home.
  Background(const std::string& program, const std::vector<std::string>& args, const std::string& path_dir,
             const std::string& config = "")
      : child(launch(dir, config, program, args),
              {.env = std::vector<std::string>{"HOME=" + dir.path().string(), "PATH=" + path_dir},
               .out = {test::Output::File, out_file},
               .err = {test::Output::File, err_file}}) {}
  static std::vector<std::string> launch(const test::TempDir& home, const std::string& config,
                                         const std::string& program, const std::vector<std::string>& args) {
    if (!config.empty()) {
      std::filesystem::create_directories(home / ".zelvo");
      test::FakeTools::write(home / ".zelvo" / "config.json", config);
    }
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Waits for the port to answer /health; false after about 10 s.
  bool wait_until_serving(int port) {
    for (int i = 0; i < 200; ++i) {
      if (exchange(port, "GET /health HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0) == 0) return true;
      ::usleep(50000);
    }
    return false;
  }
  // Sends the signal and waits for the exit status (-1 when killed by a signal).
  int stop(int sig) {
    child.signal(sig);
    int status = child.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return read(out_file); }
  std::string err() const { return read(err_file); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST(AgentCommands, ServeUntilInterruptedThenFreeThePort) {
  struct Case {
    std::string program;
    std::vector<std::string> (*args)(int port);
    int sig;
    std::string banner;  // {port} replaced
    std::string stop_line;
  };
  // clang-format 14 splits the banners differently on every run; they are kept as written.
  // clang-format off
  const Case cases[] = {
      {ZELVO_AGENT_BIN, [](int p) { return std::vector<std::string>{"--port=" + std::to_string(p)}; }, SIGINT,
       "🟢 ZELVO 硬件检测 Agent v2.0 (端口 {port})\n   端点: http://localhost:{port}/detect\n   按 Ctrl+C "
       "停止\n",
       "\n🔴 Agent 已停止\n"},
      {ZELVO_AGENT_BIN,
       [](int p) {
         return std::vector<std::string>{"--port=" + std::to_string(p) + "=9", "x"};
       },
       SIGTERM, "(端口 {port})", "\n🔴 Agent 已停止\n"},
      {ZELVO_BIN,
       [](int p) {
         return std::vector<std::string>{"agent", "--port", std::to_string(p)};
       },
       SIGINT,
       "🟢 启动 ZELVO 硬件检测 Agent 服务...\n   端口: {port}\n   端点: "
       "http://localhost:{port}/detect\n\n"
       "   浏览器打开 ZELVO 平台网页后，点击「检测设备」即可自动获取100%精确硬件信息\n   按 Ctrl+C "
       "停止服务\n\n",
       "\n🔴 Agent 已停止\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    test::FakeTools tools;
    int port = free_port();
    std::string banner = std::regex_replace(c.banner, std::regex("\\{port\\}"), std::to_string(port));
    SCOPED_TRACE(banner);
    Background agent(c.program, c.args(port), tools.dir().string());
    ASSERT_TRUE(agent.wait_until_serving(port)) << agent.err();
    EXPECT_EQ(agent.stop(c.sig), 0) << agent.err();
    EXPECT_THAT(agent.out(), HasSubstr(banner));
    EXPECT_THAT(agent.out(), ::testing::EndsWith(c.stop_line));
    EXPECT_NO_THROW(bind_agent_service(port));  // the port is free again
  }
}

// Both programs read the stored login when they start: after it, only the platform's own
// pages and this machine's may read the report.
TEST(AgentCommands, AStoredLoginLimitsWhichPagesMayRead) {
  const std::string config = R"({"server": "https://api.zelvo-platform.com", "token": "t0k"})";
  for (std::string program : {ZELVO_AGENT_BIN, ZELVO_BIN}) {
    SCOPED_TRACE(program);
    test::FakeTools tools;
    int port = free_port();
    std::vector<std::string> args = {"--port=" + std::to_string(port)};
    if (program == ZELVO_BIN) args = {"agent", "--port", std::to_string(port)};
    Background agent(program, args, tools.dir().string(), config);
    ASSERT_TRUE(agent.wait_until_serving(port)) << agent.err();
    auto health_from = [&](const std::string& origin) {
      const std::string request = "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                  "\r\nOrigin: " + origin + "\r\n\r\n";
      return parse_response(exchange(port, request)).headers;
    };
    EXPECT_THAT(health_from("https://www.zelvo-platform.com"),
                ElementsAre("Content-Type: application/json",
                            "Access-Control-Allow-Origin: https://www.zelvo-platform.com", "Vary: Origin"));
    EXPECT_THAT(health_from("https://evil.example"),
                ElementsAre("Content-Type: application/json", "Vary: Origin"));
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.err();
  }
}

// Which pages may read is unknown then: the agent refuses to guess and says why.
TEST(AgentCommands, ADamagedStoredLoginEndsWithStatusOne) {
  test::FakeTools tools;
  test::TempDir home;
  std::filesystem::create_directories(home / ".zelvo");
  test::FakeTools::write(home / ".zelvo" / "config.json", "{\"server\": ");
  for (auto [program, args] :
       {std::pair<std::string, std::vector<std::string>>{ZELVO_AGENT_BIN, {"--port=0"}},
        {ZELVO_BIN, {"agent", "--port", "1"}}}) {
    SCOPED_TRACE(program);
    test::RunOptions options;
    options.home = home.path();
    options.env = {{"PATH", tools.dir().string()}};
    options.timeout = std::chrono::seconds(20);
    options.program = program;
    auto r = test::run_program(args, options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, HasSubstr("config.json"));
  }
}

TEST(AgentCommands, AgentProgramAnswersHelpWithItsUsage) {
  test::TempDir home;
  for (auto args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
                    std::vector<std::string>{"--port", "1", "-h"}}) {
    test::RunOptions options;
    options.home = home.path();
    options.timeout = std::chrono::seconds(20);
    options.program = ZELVO_AGENT_BIN;
    auto r = test::run_program(args, options);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "usage: zelvo-agent [-h] [--port PORT]\n");
    EXPECT_EQ(r.err, "");
  }
}

// A port that cannot exist is refused before any banner names it; a port the system
// chooses (zelvo-agent --port=0) is announced as bound.
TEST(AgentCommands, TheBannerNamesOnlyAPortThatIsListenedOn) {
  test::FakeTools tools;
  test::TempDir home;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {ZELVO_AGENT_BIN, {"--port=65536"}, "zelvo-agent: error: 端口必须在 0 到 65535 之间，而不是 65536\n"},
      {ZELVO_AGENT_BIN, {"--port=-1"}, "zelvo-agent: error: 端口必须在 0 到 65535 之间，而不是 -1\n"},
      {ZELVO_BIN, {"agent", "--port", "65536"}, "zelvo: error: 端口必须在 0 到 65535 之间，而不是 65536\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    test::RunOptions options;
    options.home = home.path();
    options.env = {{"PATH", tools.dir().string()}};
    options.timeout = std::chrono::seconds(20);
    options.program = c.program;
    auto r = test::run_program(c.args, options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("端口")));
    EXPECT_EQ(r.err, c.err);
  }

  Background agent(ZELVO_AGENT_BIN, {"--port=0"}, tools.dir().string());
  const std::regex banner("\\(端口 ([0-9]+)\\)");
  std::smatch m;
  std::string out;
  for (int i = 0; i < 200 && !std::regex_search(out = agent.out(), m, banner); ++i) ::usleep(50000);
  ASSERT_FALSE(m.empty()) << out << agent.err();
  const int port = std::stoi(m[1]);
  EXPECT_NE(port, 0);
  EXPECT_THAT(out, HasSubstr("http://localhost:" + std::to_string(port) + "/detect"));
  EXPECT_TRUE(agent.wait_until_serving(port)) << agent.err();
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST(AgentCommands, ATakenPortEndsWithStatusOneAfterTheBanner) {
  // Holding the default port (or finding it held) makes every default-port case fail to
  // bind, so the banner shows which port was chosen without serving anything.
  std::unique_ptr<AgentServer> hold_default;
  try {
    hold_default = bind_agent_service(AGENT_DEFAULT_PORT);
  } catch (const std::system_error&) {
  }
  auto held = bind_agent_service(0);
  std::string taken = std::to_string(held->port());
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string banner_part;
  };
  const Case cases[] = {
      {ZELVO_AGENT_BIN, {"--port=" + taken}, "(端口 " + taken + ")"},
      {ZELVO_AGENT_BIN, {"--port", taken}, "(端口 " + taken + ")"},
      {ZELVO_AGENT_BIN, {"--port", "x" + taken}, "(端口 19527)"},
      {ZELVO_AGENT_BIN, {"--port=abc"}, "(端口 19527)"},
      {ZELVO_AGENT_BIN, {"--port="}, "(端口 19527)"},
      {ZELVO_AGENT_BIN, {"x", "--port=" + taken}, "(端口 19527)"},
      {ZELVO_BIN, {"agent", "--port", taken}, "端口: " + taken + "\n"},
      {ZELVO_BIN, {"agent", "--port", "0"}, "端口: 19527\n"},
      {ZELVO_BIN, {"agent"}, "端口: 19527\n"},
  };
  test::FakeTools tools;
  test::TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.banner_part);
    test::RunOptions options;
    options.home = home.path();
    options.env = {{"PATH", tools.dir().string()}};
    options.timeout = std::chrono::seconds(20);
    options.program = c.program;
    auto r = test::run_program(c.args, options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.out, HasSubstr(c.banner_part));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("已停止")));
    EXPECT_THAT(r.err, HasSubstr("in use"));
  }
}

}  // namespace
}  // namespace zelvo::device
