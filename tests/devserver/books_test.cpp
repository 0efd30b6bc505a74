// The dev server keeps its own books and its own door: what a task pays, how long a login
// lasts, how fast passwords can be guessed, how many connections it holds, and the headers
// and log lines it writes whatever a client sends.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "devserver/devserver_process.h"
#include "support/e2e.h"

namespace zelvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

double balance(const std::string& url, const std::string& token) {
  return api(url, "GET", "/api/auth/me", token).body["credit_balance"].get<double>();
}

uint16_t port_of(const std::string& url) {
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A connected socket to the server; -1 when connecting failed.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DevServerMoney, ThePlatformPaysItsOwnPriceOnceAndOnlyToTheAssignee) {
  // compute pays 0.0002 units; at 50 yuan a unit that is 0.01 a task.
  DevServer server({"--user", "alice:wonder-land", "--user", "bob:builder-42", "--task-interval", "0.1",
                    "--task-mix", "compute=1", "--rate", "50"});
  const auto& url = server.url();
  auto alice = login(url, "alice", "wonder-land");
  auto bob = login(url, "bob", "builder-42");
  int64_t node = add_node(url, alice);
  auto tasks = wait_for_tasks(url, alice, node, 3);
  ASSERT_GE(tasks.size(), 3u);

  // Whatever a node says its run cost, it is paid the task's price.
  const Json reports[] = {
      {{"actual_cost", 1e6}, {"result", "x"}, {"duration_seconds", 1e7}},
      {{"actual_cost", 0.0}, {"result", "x"}, {"duration_seconds", 0.0}},
      {{"actual_cost", 0.0002}, {"result", nullptr}},
  };
  double expected = 0;
  for (size_t i = 0; i < std::size(reports); ++i) {
    SCOPED_TRACE(reports[i].dump());
    std::string t = "/api/tasks/" + tasks[i]["id"].dump();
    EXPECT_EQ(api(url, "POST", t + "/complete", alice, reports[i]).status, 409) << "not accepted yet";
    ASSERT_EQ(api(url, "POST", t + "/accept", alice, {{"node_id", node}}).status, 200);
    EXPECT_EQ(api(url, "POST", t + "/complete", bob, reports[i]).status, 404) << "someone else's task";
    auto done = api(url, "POST", t + "/complete", alice, reports[i]);
    ASSERT_EQ(done.status, 200) << done.body.dump();
    EXPECT_DOUBLE_EQ(done.body["earnings"].get<double>(), 0.01);
    expected += 0.01;
    EXPECT_DOUBLE_EQ(done.body["balance"].get<double>(), expected);
    auto again = api(url, "POST", t + "/complete", alice, reports[i]);
    EXPECT_EQ(again.status, 409) << "completed twice";
    EXPECT_FALSE(detail(again).empty());
  }
  EXPECT_DOUBLE_EQ(balance(url, alice), expected);
  EXPECT_DOUBLE_EQ(balance(url, bob), 0.0);
  EXPECT_EQ(api(url, "GET", "/api/my-earnings", alice).body.size(), std::size(reports));
  auto devices = api(url, "GET", "/api/my-devices", alice).body;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_DOUBLE_EQ(devices[0]["total_earnings"].get<double>(), expected);
}

TEST(DevServerTokens, LogoutEndsOnlyTheTokenItIsCalledWith) {
  DevServer server({"--user", "alice:wonder-land", "--task-interval", "0"});
  const auto& url = server.url();
  auto first = login(url, "alice", "wonder-land");
  auto second = login(url, "alice", "wonder-land");

  auto out = api(url, "POST", "/api/auth/logout", first);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, Json({{"success", true}}));
  EXPECT_EQ(api(url, "GET", "/api/auth/me", first).status, 401);
  EXPECT_EQ(api(url, "POST", "/api/auth/logout", first).status, 401) << "a token ends once";
  EXPECT_EQ(api(url, "GET", "/api/auth/me", second).status, 200) << "the other login stays";
  EXPECT_EQ(api(url, "POST", "/api/auth/logout", "").status, 401);
  EXPECT_EQ(api(url, "GET", "/api/auth/logout", second).status, 405);
}

TEST(DevServerTokens, OldDatabasesKeepTheirLoginsAndANewPasswordEndsThem) {
  TempDir dir;
  std::string db = (dir / "platform.db").string();
  RunOptions opts;
  opts.home = dir.path();
  opts.program = "/usr/bin/sqlite3";

  // A database as the first release left it: tokens and tasks without the later columns,
  // and a login stored as the SHA-256 of "token-from-an-old-release".
  auto made = run_program(
      {"-batch", db,
       "CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE, password_hash TEXT NOT "
       "NULL, "
       "credit_balance REAL NOT NULL DEFAULT 0, points REAL NOT NULL DEFAULT 0, points_used REAL NOT NULL "
       "DEFAULT 0, points_earned REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL);"
       "CREATE TABLE tokens (token_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), "
       "created_at TEXT NOT NULL);"
       "CREATE TABLE tasks (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, node_id INTEGER NOT NULL, "
       "type TEXT NOT NULL, model TEXT NOT NULL, prompt TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT "
       "NOT NULL, accepted_at TEXT, completed_at TEXT, actual_cost REAL, duration_seconds REAL, result TEXT, "
       "earnings REAL);"
       "INSERT INTO users (id, username, password_hash, created_at) VALUES "
       "(1, 'alice', 'pbkdf2_sha256$1$00$00', '2026-01-01T00:00:00');"
       "INSERT INTO tokens VALUES "
       "('2338706cf5dbec1c475f07bb11c4d59bc536fe2fc60d3fab0f94dd3236ba482b', 1, '2026-01-01T00:00:00');"},
      opts);
  if (made.exit_status != 0) GTEST_SKIP() << "no sqlite3 program: " << made.err;
  opts.program = ZELVO_DEVSERVER_BIN;
  auto adduser = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"adduser", "--db", db});
    auto r = run_program(args, opts);
    EXPECT_EQ(r.exit_status, 0) << r.err;
  };

  DevServer server({"--db", db, "--task-interval", "0"});
  const auto& url = server.url();
  const std::string old_token = "token-from-an-old-release";
  EXPECT_EQ(api(url, "GET", "/api/auth/me", old_token).status, 200);

  // A new password ends every login of the account, at once, the running server's too.
  adduser({"alice", "first-password"});
  EXPECT_EQ(api(url, "GET", "/api/auth/me", old_token).status, 401);
  auto token = login(url, "alice", "first-password");
  auto other = login(url, "alice", "first-password");
  // The same password again changes nothing.
  adduser({"alice", "first-password"});
  EXPECT_EQ(api(url, "GET", "/api/auth/me", token).status, 200);
  opts.stdin_text = "second-password\n";
  adduser({"alice"});
  EXPECT_EQ(api(url, "GET", "/api/auth/me", token).status, 401);
  EXPECT_EQ(api(url, "GET", "/api/auth/me", other).status, 401);
  EXPECT_EQ(
      api(url, "POST", "/api/auth/login", "", {{"username", "alice"}, {"password", "first-password"}}).status,
      401);
  EXPECT_EQ(api(url, "GET", "/api/auth/me", login(url, "alice", "second-password")).status, 200);
}

TEST(DevServerLogin, GuessingIsSlowedPerAccountAndASuccessStartsAfresh) {
  DevServer server({"--user", "alice:wonder-land", "--user", "bob:builder-42", "--task-interval", "0"});
  const auto& url = server.url();
  auto try_login = [&](const std::string& user, const std::string& password) {
    return call(url, "POST", "/api/auth/login", "", Json{{"username", user}, {"password", password}}.dump());
  };

  std::vector<int> statuses;
  int retry_after = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = try_login("alice", "guess-" + std::to_string(i));
    statuses.push_back(r.status);
    if (r.status == 429) {
      retry_after = std::stoi(r.header("Retry-After"));
      EXPECT_THAT(r.body, HasSubstr("detail"));
    }
  }
  EXPECT_EQ(std::vector<int>(statuses.begin(), statuses.begin() + 5), std::vector<int>(5, 401));
  EXPECT_EQ(std::vector<int>(statuses.begin() + 5, statuses.end()), std::vector<int>(5, 429));
  EXPECT_GE(retry_after, 1);

  // The right password waits too; other accounts do not.
  EXPECT_EQ(try_login("alice", "wonder-land").status, 429);
  EXPECT_EQ(try_login("bob", "builder-42").status, 200);

  std::string token;
  for (int i = 0; i < 20 && token.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(retry_after));
    auto r = try_login("alice", "wonder-land");
    ASSERT_THAT(r.status, ::testing::AnyOf(200, 429));
    if (r.status == 429) retry_after = std::stoi(r.header("Retry-After"));
    if (r.status == 200) token = try_parse_json(r.body).value_or(Json())["token"];
  }
  ASSERT_FALSE(token.empty()) << "the right password was never let in";
  EXPECT_EQ(try_login("alice", "one-more-guess").status, 401) << "a success starts the count afresh";

  // Guesses spread over many names from one address are slowed as well; the successes above
  // cleared only their accounts, so the address's six failures still count.
  std::vector<int> spread;
  for (int i = 0; i < 22; ++i) spread.push_back(try_login("nobody-" + std::to_string(i), "x").status);
  EXPECT_EQ(std::count(spread.begin(), spread.end(), 401), 14) << ::testing::PrintToString(spread);
  EXPECT_EQ(spread.back(), 429);
}

TEST(DevServerLogin, AGuessingBurstGetsNoMoreTriesThanASequence) {
  DevServer server({"--user", "alice:wonder-land", "--task-interval", "0"});
  std::vector<std::thread> burst;
  std::vector<int> statuses(20);
  for (size_t i = 0; i < statuses.size(); ++i)
    burst.emplace_back([&, i] {
      statuses[i] = call(server.url(), "POST", "/api/auth/login", "",
                         Json{{"username", "alice"}, {"password", "guess"}}.dump(), 60000ms)
                        .status;
    });
  for (auto& t : burst) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5) << ::testing::PrintToString(statuses);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 15) << ::testing::PrintToString(statuses);
}

TEST(DevServerLogin, HealthStaysQuickUnderALoginFlood) {
  DevServer server({"--user", "alice:wonder-land", "--task-interval", "0"});
  const auto& url = server.url();

  // Eight at once for one account: more than may be checked at a time, so some wait their
  // turn, but every one gets in.
  std::atomic<bool> done{false};
  std::atomic<int> logins{0}, refused{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 8; ++i)
    flood.emplace_back([&] {
      while (!done) {
        auto r = call(url, "POST", "/api/auth/login", "",
                      Json{{"username", "alice"}, {"password", "wonder-land"}}.dump(), 60000ms);
        ++(r.status == 200 ? logins : refused);
      }
    });
  std::vector<double> health;
  auto give_up = std::chrono::steady_clock::now() + 120s;
  while ((logins < 16 || health.size() < 20) && std::chrono::steady_clock::now() < give_up) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call(url, "GET", "/health").status, 200);
    health.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(20ms);
  }
  auto t0 = std::chrono::steady_clock::now();
  int before = logins;
  while (logins < before + 8 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  double per_login = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 8;
  done = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(refused, 0);
  ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the logins stalled";
  std::sort(health.begin(), health.end());
  // A login costs a slow hash; /health waits for none of them, so its median answer comes
  // well before even one login's share of the pool's time.
  EXPECT_LT(health[health.size() / 2], per_login)
      << "median /health " << health[health.size() / 2] << " s, one login " << per_login << " s";
}

TEST(DevServerConnections, NormalRequestsAnswerUnderASlowClientFlood) {
  // The test holds more connections than the server may have descriptors.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 1400) GTEST_SKIP() << "too few descriptors to test";
  rlimit raised{std::max<rlim_t>(own.rlim_cur, 1400), own.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  DevServer server({"--task-interval", "0"});
  rlimit few{1024, 1024};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);
  uint16_t port = port_of(server.url());

  // 1,100 clients that start a request and then send one byte a second.
  std::vector<int> slow;
  for (int i = 0; i < 1100; ++i) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : slow) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(1s);
    }
  });
  int answered = 0;
  for (int i = 0; i < 9; ++i) {
    try {
      if (call(server.url(), "GET", "/health", "", std::nullopt, 10000ms).status == 200) ++answered;
    } catch (const http::HttpError& e) {
      ADD_FAILURE() << "request " << i << ": " << e.what();
    }
  }
  done = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &own);
  EXPECT_EQ(answered, 9);
}

TEST(DevServerHeaders, EveryAnswerSaysNosniffAndEveryPageHasAPolicy) {
  DevServer server({"--user", "alice:wonder-land", "--task-interval", "0", "--buy-limit", "10"});
  const auto& url = server.url();
  auto token = login(url, "alice", "wonder-land");
  auto conv = api(url, "POST", "/api/forge/conversations", token, {{"scenario", "ai"}, {"title", "t"}});
  std::string id = std::to_string(conv.body["id"].get<int64_t>());
  std::string code =
      api(url, "POST", "/api/forge/conversations/" + id + "/share", token, Json::object()).body["code"];
  std::string pay_url = api(url, "POST", "/api/forge/points/buy", token, {{"amount", 50.0}}).body["pay_url"];
  std::string pay = pay_url.substr(url.size());

  struct Case {
    std::string target;
    int status;
    bool page;  // HTML, so it also needs a policy
  } cases[] = {
      {"/health", 200, false},           {"/api/auth/me", 401, false},
      {"/nowhere", 404, false},          {"/forge/shared/" + code, 200, true},
      {"/forge/shared/nope", 404, true}, {pay, 200, true},
      {"/pay/nope", 404, true},          {"/", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = call(url, "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    if (!c.page) continue;
    EXPECT_THAT(r.header("Content-Type"), HasSubstr("text/html"));
    auto policy = r.header("Content-Security-Policy");
    EXPECT_THAT(policy, HasSubstr("default-src 'none'"));
    EXPECT_THAT(policy, HasSubstr("frame-ancestors 'none'"));
    EXPECT_THAT(policy, Not(HasSubstr("unsafe-inline")));
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  }
  auto big = call(url, "POST", "/api/tickets", token, "{\"subject\": \"" + std::string(1100000, 'a') + "\"}");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.header("X-Content-Type-Options"), "nosniff");
}

TEST(DevServerLog, TheAccessLogEscapesControlAndDirectionCharacters) {
  TempDir dir;
  auto log = dir / "out.log";
  Child server({ZELVO_DEVSERVER_BIN, "--port", "0", "--task-interval", "0", "--access-log"},
               {.out = {Output::File, log}});
  std::string url;
  for (int i = 0; i < 300 && url.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    auto text = read_file_if_exists(log).value_or("");
    auto at = text.find("http://");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos)
      url = text.substr(at, text.find('\n', at) - at);
  }
  ASSERT_FALSE(url.empty());

  struct Case {
    std::string target;  // sent as raw bytes
    std::string logged;
  } cases[] = {
      {"/a\x9b"
       "31m",
       "/a\\x9b31m"},  // a raw C1 byte (CSI)
      {"/b\xc2\x9b"
       "31m",
       "/b\\xc2\\x9b31m"},  // the same in UTF-8
      {"/c\xe2\x80\xae"
       "txt",
       "/c\\xe2\\x80\\xaetxt"},                    // right-to-left override
      {"/d\\x9b", "/d\\x5cx9b"},                   // a backslash cannot forge an escape
      {"/e\xe4\xb8\xad%0A", "/e\xe4\xb8\xad%0A"},  // other text stays as it is
  };
  for (const auto& c : cases) {
    int fd = connect_to(port_of(url));
    ASSERT_GE(fd, 0);
    std::string req = "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = read_file(log);
    if (text.find("/e") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& c : cases) EXPECT_THAT(text, HasSubstr("GET " + c.logged + " 404\n")) << c.logged;
  for (char bad : {'\x9b', '\x1b'}) EXPECT_EQ(text.find(bad), std::string::npos);
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
}

}  // namespace
}  // namespace zelvo::test
