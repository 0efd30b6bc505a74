// The dev server driven over plain HTTP: accounts, isolation, the task lifecycle, the
// workshop, request limits and fault injection.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "base/files.h"
#include "devserver/devserver_process.h"
#include "support/e2e.h"

namespace zelvo::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::vector<std::string> TWO_USERS = {"--user",         "alice:wonder-land", "--user",
                                            "bob:builder-42", "--task-interval",   "0"};

TEST(DevServerAuth, LoginAndTokenChecks) {
  DevServer server(TWO_USERS);
  const auto& url = server.url();

  struct Case {
    const char* name;
    Json body;
    int status;
  } logins[] = {
      {"wrong password", {{"username", "alice"}, {"password", "nope"}}, 401},
      {"unknown user", {{"username", "carol"}, {"password", "wonder-land"}}, 401},
      {"password of another user", {{"username", "alice"}, {"password", "builder-42"}}, 401},
      {"password not text", {{"username", "alice"}, {"password", 7}}, 422},
      {"no password", {{"username", "alice"}}, 422},
  };
  for (const auto& c : logins) {
    auto r = api(url, "POST", "/api/auth/login", "", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_FALSE(detail(r).empty()) << c.name;
    EXPECT_EQ(member(r.body, "token"), nullptr) << c.name;
  }
  auto bad_json = call(url, "POST", "/api/auth/login", "", std::string("{\"username\": "));
  EXPECT_EQ(bad_json.status, 400);
  EXPECT_THAT(bad_json.body, HasSubstr("\"detail\""));

  std::string token = login(url, "alice", "wonder-land");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(login(url, "alice", "wonder-land"), token) << "every login gets a fresh token";

  // Every call but login wants a valid token.
  const std::pair<const char*, const char*> protected_calls[] = {
      {"GET", "/api/auth/me"},
      {"POST", "/api/auth/logout"},
      {"GET", "/api/my-devices"},
      {"GET", "/api/my-earnings"},
      {"POST", "/api/devices/register"},
      {"POST", "/api/devices/1/verify"},
      {"GET", "/api/devices/1/status"},
      {"POST", "/api/devices/1/heartbeat"},
      {"GET", "/api/tasks/pool/assigned/1"},
      {"GET", "/api/tasks/1"},
      {"POST", "/api/tasks/1/accept"},
      {"POST", "/api/tasks/1/complete"},
      {"GET", "/api/forge/conversations"},
      {"POST", "/api/forge/conversations"},
      {"GET", "/api/forge/conversations/search?q=x"},
      {"POST", "/api/forge/conversations/1/chat"},
      {"POST", "/api/forge/conversations/1/share"},
      {"GET", "/api/forge/conversations/1/summary"},
      {"GET", "/api/forge/points"},
      {"POST", "/api/forge/points/buy"},
      {"GET", "/api/stats/dashboard"},
      {"GET", "/api/leaderboard?limit=5"},
      {"POST", "/api/tickets"},
      {"GET", "/api/tickets"},
  };
  for (const auto& [method, path] : protected_calls) {
    for (const std::string& bad : std::vector<std::string>{"", std::string(64, '0'), token + "x"}) {
      auto r = api(url, method, path, bad, Json::object());
      EXPECT_EQ(r.status, 401) << method << " " << path << " with token '" << bad << "'";
      EXPECT_FALSE(detail(r).empty()) << method << " " << path;
    }
  }
  auto me = api(url, "GET", "/api/auth/me", token);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body["username"], "alice");
  EXPECT_EQ(me.body["credit_balance"], 0.0);
}

TEST(DevServerRequests, MalformedAndOversizedBodies) {
  DevServer server(TWO_USERS);
  const auto& url = server.url();
  auto token = login(url, "alice", "wonder-land");

  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {"{\"subject\": ", 400},  // not JSON
      {"[1, 2]", 400},          // JSON but not an object
      {"\"subject\"", 400},
      {"{\"subject\": 5}", 422},     // a member of the wrong type
      {"{\"subject\": \"\"}", 422},  // empty subject
      {"{\"subject\": \"s\", \"content\": []}", 422},
  };
  for (const auto& c : cases) {
    auto res = call(url, "POST", "/api/tickets", token, std::string(c.body));
    EXPECT_EQ(res.status, c.status) << c.body;
    auto parsed = try_parse_json(res.body);
    ASSERT_TRUE(parsed && parsed->contains("detail")) << c.body << " -> " << res.body;
  }
  EXPECT_EQ(api(url, "GET", "/api/tickets", token).body["tickets"].size(), 0u);

  std::string big = "{\"subject\": \"" + std::string(1024 * 1024, 'a') + "\"}";
  auto res = call(url, "POST", "/api/tickets", token, big);
  EXPECT_EQ(res.status, 413);
  EXPECT_THAT(res.body, HasSubstr("detail"));
  // The server goes on serving after refusing it.
  EXPECT_EQ(api(url, "GET", "/api/tickets", token).status, 200);

  EXPECT_EQ(api(url, "GET", "/api/no-such-call", token).status, 404);
  EXPECT_EQ(api(url, "DELETE", "/api/tickets", token).status, 405);
  EXPECT_EQ(api(url, "GET", "/api/tasks/abc", token).status, 404);
}

TEST(DevServerRequests, DeepBodiesAreRefusedBeforeTheyAreParsed) {
  DevServer server(TWO_USERS);
  const auto& url = server.url();
  auto token = login(url, "alice", "wonder-land");
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      // The object itself is the first level.
      {"{\"subject\": \"s\", \"x\": " + nested(MAX_JSON_DEPTH - 1) + "}", 200},
      {"{\"subject\": \"s\", \"x\": " + nested(MAX_JSON_DEPTH) + "}", 400},
      {"{\"subject\": \"s\", \"x\": " + nested(100000) + "}", 400},
      {"{\"subject\": \"s\", \"x\": " + std::string(200000, '[') + "}", 400},
      // Brackets inside a string are text, however many.
      {"{\"subject\": \"" + std::string(150, '[') + "\\\"{{\"}", 200},
  };
  for (const auto& c : cases) {
    auto res = call(url, "POST", "/api/tickets", token, c.body);
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 40);
    if (c.status != 200) {
      EXPECT_THAT(res.body, HasSubstr("detail"));
    }
  }
  EXPECT_EQ(api(url, "GET", "/api/tickets", token).body["tickets"].size(), 2u);
}

TEST(DevServerTasks, OutOfRangeNumbersAreRefusedAndTotalsStayNumbers) {
  DevServer server(
      {"--user", "alice:wonder-land", "--task-interval", "0.1", "--task-mix", "compute=1", "--rate", "50"});
  const auto& url = server.url();
  auto alice = login(url, "alice", "wonder-land");

  for (const char* key : {"cpu_cores", "ram_gb"}) {
    Json body = {{"gpu_name", "G"}, {"cpu_cores", 4}, {"ram_gb", 8.0}};
    body[key] = 1e300;
    auto r = api(url, "POST", "/api/devices/register", alice, body);
    EXPECT_EQ(r.status, 422) << key;
    EXPECT_THAT(detail(r), HasSubstr(key));
  }
  EXPECT_TRUE(api(url, "GET", "/api/my-devices", alice).body.empty());

  int64_t node = add_node(url, alice);
  auto tasks = wait_for_tasks(url, alice, node);
  ASSERT_FALSE(tasks.empty());
  std::string t = "/api/tasks/" + tasks[0]["id"].dump();
  ASSERT_EQ(api(url, "POST", t + "/accept", alice, {{"node_id", node}}).status, 200);

  struct Case {
    Json body;
    int status;
  } refused[] = {
      {{{"actual_cost", 1e308}, {"result", "x"}, {"duration_seconds", 1.0}}, 422},
      {{{"actual_cost", 1e6 + 1}, {"result", "x"}, {"duration_seconds", 1.0}}, 422},
      {{{"actual_cost", 0.1}, {"result", "x"}, {"duration_seconds", 1e300}}, 422},
  };
  for (const auto& c : refused) {
    auto r = api(url, "POST", t + "/complete", alice, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_FALSE(detail(r).empty()) << c.body.dump();
  }
  auto deep = call(url, "POST", t + "/complete", alice,
                   "{\"actual_cost\": 0.1, \"result\": " + std::string(200000, '[') + "}");
  EXPECT_EQ(deep.status, 400);

  // The largest figures accepted are recorded; the platform still pays its own price.
  auto done = api(url, "POST", t + "/complete", alice,
                  {{"actual_cost", 1e6}, {"result", "x"}, {"duration_seconds", 1e7}});
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_DOUBLE_EQ(done.body["earnings"].get<double>(), 0.01);
  auto board = api(url, "GET", "/api/leaderboard", alice).body["entries"];
  ASSERT_EQ(board.size(), 1u);
  EXPECT_TRUE(board[0]["score"].is_number_integer());

  auto buy = api(url, "POST", "/api/forge/points/buy", alice, {{"amount", 1e10}});
  EXPECT_EQ(buy.status, 422);
  EXPECT_FALSE(detail(buy).empty());
}

// CPU time the process has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(DevServerConnections, IdleConnectionsAreClosedAndRunningOutOfDescriptorsDoesNotSpin) {
  auto open_silent = [](const DevServer& server) {
    auto port = static_cast<uint16_t>(std::stoi(server.url().substr(server.url().rfind(':') + 1)));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  };

  // A connection that never sends a request is closed by the server, not kept.
  {
    DevServer quick({"--task-interval", "0", "--idle-timeout", "0.3"});
    int idle = open_silent(quick);
    char byte;
    EXPECT_EQ(::recv(idle, &byte, 1, 0), 0) << "not closed by the server: " << std::strerror(errno);
    ::close(idle);
  }

  // With few descriptors, silent connections use them all up; the accept loop then waits
  // instead of retrying at full speed, and serves again once the idle ones are closed. They
  // are kept past the time the loop is watched.
  DevServer server({"--task-interval", "0", "--idle-timeout", "2"});
  rlimit few{32, 32};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);
  std::vector<int> flood;
  for (int i = 0; i < 60; ++i) flood.push_back(open_silent(server));
  std::this_thread::sleep_for(200ms);
  double before = cpu_seconds(server.pid());
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(cpu_seconds(server.pid()) - before, 0.5) << "the accept loop spins";
  auto health = call(server.url(), "GET", "/health", "", std::nullopt, 30000ms);
  EXPECT_EQ(health.status, 200);
  for (int fd : flood) ::close(fd);
}

TEST(DevServerIsolation, UsersSeeAndChangeOnlyTheirOwn) {
  DevServer server(TWO_USERS);
  const auto& url = server.url();
  auto alice = login(url, "alice", "wonder-land");
  auto bob = login(url, "bob", "builder-42");

  int64_t node = add_node(url, alice, "hw-alice");
  auto conv = api(url, "POST", "/api/forge/conversations", alice, {{"scenario", "dev"}, {"title", nullptr}});
  int64_t conv_id = conv.body["id"];
  ASSERT_EQ(api(url, "POST", "/api/forge/conversations/" + std::to_string(conv_id) + "/chat", alice,
                {{"message", "secret plan"}})
                .status,
            200);
  ASSERT_EQ(api(url, "POST", "/api/tickets", alice, {{"subject", "alice's ticket"}, {"content", "x"}}).status,
            200);

  std::string n = std::to_string(node), c = std::to_string(conv_id);
  const std::tuple<const char*, std::string, Json> foreign[] = {
      {"GET", "/api/devices/" + n + "/status", Json()},
      {"POST", "/api/devices/" + n + "/heartbeat", Json{{"gpu_load", 0}, {"cpu_load", 1.0}}},
      {"POST", "/api/devices/" + n + "/verify", Json{{"code", "000000"}}},
      {"GET", "/api/tasks/pool/assigned/" + n, Json()},
      {"POST", "/api/forge/conversations/" + c + "/chat", Json{{"message", "hi"}}},
      {"POST", "/api/forge/conversations/" + c + "/share", Json::object()},
      {"GET", "/api/forge/conversations/" + c + "/summary", Json()},
  };
  for (const auto& [method, path, body] : foreign)
    EXPECT_EQ(api(url, method, path, bob, body).status, 404) << method << " " << path;

  EXPECT_TRUE(api(url, "GET", "/api/my-devices", bob).body.empty());
  EXPECT_TRUE(api(url, "GET", "/api/forge/conversations", bob).body["conversations"].empty());
  EXPECT_TRUE(api(url, "GET", "/api/forge/conversations/search?q=secret", bob).body["results"].empty());
  EXPECT_TRUE(api(url, "GET", "/api/tickets", bob).body["tickets"].empty());
  EXPECT_EQ(api(url, "GET", "/api/forge/points", bob).body["points"], 100.0);

  // Alice still sees hers, untouched by bob's attempts.
  EXPECT_EQ(api(url, "GET", "/api/my-devices", alice).body.size(), 1u);
  auto convs = api(url, "GET", "/api/forge/conversations", alice).body["conversations"];
  ASSERT_EQ(convs.size(), 1u);
  EXPECT_EQ(convs[0]["message_count"], 2);
  EXPECT_EQ(api(url, "GET", "/api/tickets", alice).body["tickets"].size(), 1u);
}

TEST(DevServerTasks, LifecycleFromRegistrationToEarnings) {
  DevServer server({"--user", "alice:wonder-land", "--user", "bob:builder-42", "--task-interval", "0.1",
                    "--rate", "50", "--task-mix", "compute=1", "--node-timeout", "1"});
  const auto& url = server.url();
  auto alice = login(url, "alice", "wonder-land");
  auto bob = login(url, "bob", "builder-42");

  auto reg = api(url, "POST", "/api/devices/register", alice,
                 {{"gpu_name", "G"}, {"cpu_cores", 4}, {"ram_gb", 8.0}, {"device_hwid", "hw-1"}});
  int64_t node = reg.body["node_id"];
  std::string n = std::to_string(node);
  EXPECT_EQ(api(url, "GET", "/api/devices/" + n + "/status", alice).body["status"], "pending");
  auto wrong = api(url, "POST", "/api/devices/" + n + "/verify", alice, {{"code", "x"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_FALSE(detail(wrong).empty());
  ASSERT_EQ(
      api(url, "POST", "/api/devices/" + n + "/verify", alice, {{"code", reg.body["verify_code"]}}).status,
      200);
  EXPECT_EQ(api(url, "GET", "/api/devices/" + n + "/status", alice).body["status"], "online");

  auto tasks = wait_for_tasks(url, alice, node);
  ASSERT_FALSE(tasks.empty());
  int64_t task_id = tasks[0]["id"];
  std::string t = "/api/tasks/" + std::to_string(task_id);

  auto task = api(url, "GET", t, alice);
  ASSERT_EQ(task.status, 200);
  EXPECT_EQ(task.body["type"], "compute");
  // The executor parses a compute prompt that is JSON text into its parameters.
  auto params = try_parse_json(task.body["prompt"].get<std::string>());
  ASSERT_TRUE(params && params->is_object());
  EXPECT_TRUE(params->contains("workload") && params->contains("iterations"));
  EXPECT_EQ(api(url, "GET", t, bob).status, 404);

  Json done = {{"actual_cost", 0.0002}, {"result", "{\"iterations\": 1}"}, {"duration_seconds", 2.0}};
  EXPECT_EQ(api(url, "POST", t + "/complete", alice, done).status, 409) << "not accepted yet";
  EXPECT_EQ(api(url, "POST", t + "/accept", alice, {{"node_id", node + 1000}}).status, 403);
  EXPECT_EQ(api(url, "POST", t + "/accept", alice, {{"node_id", nullptr}}).status, 403);
  EXPECT_EQ(api(url, "POST", t + "/accept", bob, {{"node_id", node}}).status, 404);
  EXPECT_EQ(api(url, "POST", t + "/accept", alice, {{"node_id", n}}).status, 200)
      << "a node id as text is the same node";
  EXPECT_EQ(api(url, "POST", t + "/accept", alice, {{"node_id", node}}).status, 409) << "once only";
  Json assigned = api(url, "GET", "/api/tasks/pool/assigned/" + n, alice).body;
  for (const auto& listed : assigned["tasks"])
    EXPECT_NE(listed["id"], task_id) << "an accepted task is no longer listed";

  EXPECT_EQ(api(url, "POST", t + "/complete", alice,
                {{"actual_cost", -1.0}, {"result", "x"}, {"duration_seconds", 1.0}})
                .status,
            422);
  EXPECT_EQ(api(url, "POST", t + "/complete", alice,
                {{"actual_cost", "0.1"}, {"result", "x"}, {"duration_seconds", 1.0}})
                .status,
            422);
  auto completed = api(url, "POST", t + "/complete", alice, done);
  ASSERT_EQ(completed.status, 200) << completed.body.dump();
  EXPECT_DOUBLE_EQ(completed.body["earnings"].get<double>(), 0.01);
  EXPECT_EQ(api(url, "POST", t + "/complete", alice, done).status, 409) << "credited once only";

  EXPECT_DOUBLE_EQ(api(url, "GET", "/api/auth/me", alice).body["credit_balance"].get<double>(), 0.01);
  auto earnings = api(url, "GET", "/api/my-earnings", alice).body;
  ASSERT_EQ(earnings.size(), 1u);
  EXPECT_EQ(earnings[0]["type"], "earning");
  EXPECT_DOUBLE_EQ(earnings[0]["amount"].get<double>(), 0.01);
  EXPECT_TRUE(api(url, "GET", "/api/my-earnings", bob).body.empty());

  auto devices = api(url, "GET", "/api/my-devices", alice).body;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["tasks_completed"], 1);
  EXPECT_DOUBLE_EQ(devices[0]["total_earnings"].get<double>(), 0.01);
  for (const char* key : {"id", "gpu_name", "status", "hourly_rate", "online_seconds"})
    EXPECT_TRUE(devices[0].contains(key)) << key;
  auto dash = api(url, "GET", "/api/stats/dashboard", alice).body;
  EXPECT_EQ(dash["total_tasks"], 1);
  EXPECT_EQ(dash["node_count"], 1);

  // Without heartbeats the node goes offline after the timeout; a heartbeat revives it.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(api(url, "GET", "/api/devices/" + n + "/status", alice).body["status"], "offline");
  EXPECT_EQ(api(url, "POST", "/api/devices/" + n + "/heartbeat", alice, {{"gpu_load", 0}, {"cpu_load", 3.5}})
                .status,
            200);
  EXPECT_EQ(api(url, "GET", "/api/devices/" + n + "/status", alice).body["status"], "online");
  EXPECT_EQ(
      api(url, "POST", "/api/devices/" + n + "/heartbeat", alice, {{"gpu_load", "high"}, {"cpu_load", 3.5}})
          .status,
      422);

  // The same machine registering again keeps its node and its history.
  auto again = api(url, "POST", "/api/devices/register", alice,
                   {{"gpu_name", "G"}, {"cpu_cores", 4}, {"ram_gb", 8.0}, {"device_hwid", "hw-1"}});
  EXPECT_EQ(again.body["node_id"], node);
  EXPECT_EQ(again.body["fingerprint"], reg.body["fingerprint"]);
}

TEST(DevServerForge, SearchMatchesPercentAndUnderscoreLiterally) {
  DevServer server(TWO_USERS);
  const auto& url = server.url();
  auto token = login(url, "alice", "wonder-land");
  std::map<std::string, int64_t> ids;
  for (const std::string msg : {"load at 100% now", "load at 100 percent", "file a_b.txt", "file axb.txt",
                                "path C:\\tmp", "plain words"}) {
    auto conv =
        api(url, "POST", "/api/forge/conversations", token, {{"scenario", "eda"}, {"title", nullptr}});
    ids[msg] = conv.body["id"];
    ASSERT_EQ(api(url, "POST", "/api/forge/conversations/" + std::to_string(ids[msg]) + "/chat", token,
                  {{"message", msg}})
                  .status,
              200);
  }
  struct Case {
    std::string query;  // already percent-encoded
    std::set<std::string> expected;
  } cases[] = {
      {"%25", {"load at 100% now"}},
      {"100%25", {"load at 100% now"}},
      {"_", {"file a_b.txt"}},
      {"a_b", {"file a_b.txt"}},
      {"%5C", {"path C:\\tmp"}},
      {"LOAD%20AT", {"load at 100% now", "load at 100 percent"}},
      {"%25%25", {}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    auto r = api(url, "GET", "/api/forge/conversations/search?q=" + c.query, token);
    ASSERT_EQ(r.status, 200) << c.query;
    std::set<std::string> got;
    for (const auto& hit : r.body["results"])
      for (const auto& [msg, id] : ids)
        if (hit["id"] == id) got.insert(msg);
    EXPECT_EQ(got, c.expected) << "q=" << c.query;
  }
  EXPECT_EQ(api(url, "GET", "/api/forge/conversations/search?q=", token).status, 422);
}

TEST(DevServerForge, ChatCostsPointsAndIsRefusedWhenShort) {
  DevServer server(
      {"--user", "alice:wonder-land", "--task-interval", "0", "--initial-points", "2", "--buy-limit", "500"});
  const auto& url = server.url();
  auto token = login(url, "alice", "wonder-land");
  for (const char* bad : {"AI", "", "general"})
    EXPECT_EQ(
        api(url, "POST", "/api/forge/conversations", token, {{"scenario", bad}, {"title", nullptr}}).status,
        422)
        << bad;
  auto conv = api(url, "POST", "/api/forge/conversations", token, {{"scenario", "ai"}, {"title", nullptr}});
  std::string chat = "/api/forge/conversations/" + std::to_string(conv.body["id"].get<int64_t>()) + "/chat";

  auto first = api(url, "POST", chat, token, {{"message", "hello"}});
  ASSERT_EQ(first.status, 200);
  double cost = first.body["cost"];
  EXPECT_GT(cost, 0.0);
  EXPECT_FALSE(first.body["reply"].get<std::string>().empty());
  EXPECT_DOUBLE_EQ(api(url, "GET", "/api/forge/points", token).body["points"].get<double>(), 2.0 - cost);

  // A long message costs more than what is left.
  auto refused = api(url, "POST", chat, token, {{"message", std::string(300, 'x')}});
  EXPECT_EQ(refused.status, 402);
  EXPECT_THAT(detail(refused), HasSubstr("积分不足"));
  auto pts = api(url, "GET", "/api/forge/points", token).body;
  EXPECT_DOUBLE_EQ(pts["points"].get<double>(), 2.0 - cost) << "a refused chat costs nothing";
  EXPECT_EQ(api(url, "GET", "/api/forge/conversations", token).body["conversations"][0]["message_count"], 2);

  // Top-ups: credited up to the limit, a payment link above it, refused at 0 or below.
  auto paid = api(url, "POST", "/api/forge/points/buy", token, {{"amount", 100.0}});
  EXPECT_DOUBLE_EQ(paid.body["balance"].get<double>(), 102.0 - cost);
  auto pending = api(url, "POST", "/api/forge/points/buy", token, {{"amount", 501.0}});
  EXPECT_FALSE(pending.body.contains("balance"));
  std::string pay_url = pending.body["pay_url"];
  EXPECT_THAT(pay_url, HasSubstr(url + "/pay/"));
  auto page = call(pay_url, "GET", "");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("状态: ⏳ 待支付"));
  for (Json bad : {Json(0.0), Json(-5.0), Json("100")})
    EXPECT_EQ(api(url, "POST", "/api/forge/points/buy", token, {{"amount", bad}}).status, 422) << bad;
  EXPECT_DOUBLE_EQ(api(url, "GET", "/api/forge/points", token).body["points"].get<double>(), 102.0 - cost);

  // The same message in the same state gets the same reply.
  auto conv2 = api(url, "POST", "/api/forge/conversations", token, {{"scenario", "ai"}, {"title", nullptr}});
  auto again = api(url, "POST",
                   "/api/forge/conversations/" + std::to_string(conv2.body["id"].get<int64_t>()) + "/chat",
                   token, {{"message", "hello"}});
  EXPECT_EQ(again.body["reply"], first.body["reply"]);
}

TEST(DevServerForge, SharedPageEscapesHtml) {
  DevServer server(TWO_USERS);
  const auto& url = server.url();
  auto token = login(url, "alice", "wonder-land");
  auto conv = api(url, "POST", "/api/forge/conversations", token,
                  {{"scenario", "game"}, {"title", "<script>alert(1)</script>"}});
  std::string id = std::to_string(conv.body["id"].get<int64_t>());
  api(url, "POST", "/api/forge/conversations/" + id + "/chat", token, {{"message", "a <b>&\"quoted\""}});
  auto shared = api(url, "POST", "/api/forge/conversations/" + id + "/share", token, Json::object());
  ASSERT_EQ(shared.status, 200);
  std::string code = shared.body["code"];
  EXPECT_EQ(api(url, "POST", "/api/forge/conversations/" + id + "/share", token, Json::object()).body["code"],
            code)
      << "sharing again keeps the code";

  auto page = call(url, "GET", "/forge/shared/" + code);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.header("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(page.body, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(page.body, HasSubstr("a &lt;b&gt;&amp;&quot;quoted&quot;"));
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_EQ(call(url, "GET", "/forge/shared/nope").status, 404);

  auto summary = api(url, "GET", "/api/forge/conversations/" + id + "/summary", token);
  EXPECT_EQ(summary.status, 200);
  EXPECT_THAT(summary.body["summary"].get<std::string>(), HasSubstr("a <b>&\"quoted\""));
  EXPECT_GT(summary.body["cost"].get<double>(), 0.0);
}

TEST(DevServerPortal, TicketsDashboardAndLeaderboard) {
  DevServer server(TWO_USERS);
  const auto& url = server.url();
  auto alice = login(url, "alice", "wonder-land");
  auto t = api(url, "POST", "/api/tickets", alice, {{"subject", "节点离线"}, {"content", "请帮忙"}});
  ASSERT_EQ(t.status, 200);
  EXPECT_TRUE(t.body["id"].is_number_integer());
  auto list = api(url, "GET", "/api/tickets", alice).body["tickets"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["subject"], "节点离线");
  EXPECT_EQ(list[0]["status"], "open");

  auto board = api(url, "GET", "/api/leaderboard?limit=1", alice).body["entries"];
  ASSERT_EQ(board.size(), 1u);
  for (const char* key :
       {"username", "total_earnings", "node_count", "conversation_count", "online_hours", "score"})
    EXPECT_TRUE(board[0].contains(key)) << key;
  EXPECT_EQ(api(url, "GET", "/api/leaderboard?limit=0", alice).body["entries"].size(), 0u);
  EXPECT_EQ(api(url, "GET", "/api/leaderboard?limit=-3", alice).body["entries"].size(), 0u);
  EXPECT_EQ(api(url, "GET", "/api/leaderboard?limit=x", alice).status, 422);

  auto dash = api(url, "GET", "/api/stats/dashboard", alice).body;
  for (const char* key :
       {"balance", "total_earnings", "node_count", "conversation_count", "total_tasks", "online_time"})
    EXPECT_TRUE(dash.contains(key)) << key;
}

RunOptions devserver_run(const TempDir& dir, std::optional<std::string> input = std::nullopt,
                         std::string program = ZELVO_DEVSERVER_BIN) {
  RunOptions o;
  o.home = dir.path();
  o.stdin_text = std::move(input);
  o.timeout = 30000ms;
  o.program = std::move(program);
  return o;
}

// The outcome of one request as a client sees it.
std::string outcome(const std::string& url) {
  try {
    auto res = call(url, "GET", "/health", "", std::nullopt, 2000ms);
    if (!try_parse_json(res.body)) return "malformed";
    return std::to_string(res.status);
  } catch (const http::TimeoutError&) {
    return "timeout";
  } catch (const http::HttpError&) {
    return "closed";
  }
}

// A delayed request is dropped after 0.3 s rather than held past the client's limit, so that
// no outcome waits out a time-out.
std::vector<std::string> chaos_run(const std::string& seed) {
  DevServer server({"--chaos", "0.5", "--seed", seed, "--chaos-delay", "0.3", "--task-interval", "0"});
  std::vector<std::string> seen;
  for (int i = 0; i < 16; ++i) seen.push_back(outcome(server.url()));
  return seen;
}

TEST(DevServerChaos, SeededFaultsRepeat) {
  auto first = chaos_run("7");
  EXPECT_EQ(chaos_run("7"), first);
  std::set<std::string> kinds(first.begin(), first.end());
  EXPECT_TRUE(kinds.count("200")) << ::testing::PrintToString(first);
  EXPECT_GE(kinds.size(), 3u) << ::testing::PrintToString(first);
  EXPECT_NE(chaos_run("8"), first);
}

TEST(DevServerChaos, FaultsComeBeforeAnySideEffectAndFilesSurviveARestart) {
  TempDir dir;
  std::string db = (dir / "platform.db").string();
  {
    DevServer server({"--db", db, "--user", "alice:wonder-land", "--task-interval", "0"});
    auto token = login(server.url(), "alice", "wonder-land");
    ASSERT_EQ(api(server.url(), "POST", "/api/tickets", token, {{"subject", "kept"}}).status, 200);
    EXPECT_TRUE(server.stop());
  }
  std::string token;
  {
    DevServer plain({"--db", db, "--task-interval", "0"});
    token = login(plain.url(), "alice", "wonder-land");
  }
  {
    DevServer chaotic(
        {"--db", db, "--chaos", "1", "--seed", "3", "--chaos-delay", "0.3", "--task-interval", "0"});
    for (int i = 0; i < 8; ++i) {
      try {
        auto res = call(chaotic.url(), "POST", "/api/tickets", token, std::string("{\"subject\": \"lost\"}"),
                        2000ms);
        bool served = res.status == 200 && try_parse_json(res.body).has_value();
        EXPECT_FALSE(served) << "a request was served normally under --chaos 1";
      } catch (const http::HttpError&) {
      }
    }
  }
  DevServer after({"--db", db, "--task-interval", "0"});
  auto tickets = api(after.url(), "GET", "/api/tickets", token).body["tickets"];
  ASSERT_EQ(tickets.size(), 1u) << tickets.dump();
  EXPECT_EQ(tickets[0]["subject"], "kept");
}

TEST(DevServerAccounts, AddUserStoresASaltedHash) {
  TempDir dir;
  std::string db = (dir / "platform.db").string();
  auto added = run_program({"adduser", "--db", db, "carol"}, devserver_run(dir, "s3cret pass\n"));
  EXPECT_EQ(added.exit_status, 0) << added.err;
  auto again = run_program({"adduser", "--db", db, "dave", "s3cret pass"}, devserver_run(dir));
  EXPECT_EQ(again.exit_status, 0) << again.err;
  auto no_db = run_program({"adduser", "erin", "pw"}, devserver_run(dir));
  EXPECT_EQ(no_db.exit_status, 2);

  // The password is nowhere in the file, and equal passwords hash differently.
  std::string bytes = read_file(db);
  EXPECT_EQ(bytes.find("s3cret pass"), std::string::npos);
  auto dump = run_program({db, "SELECT password_hash FROM users ORDER BY id"},
                          devserver_run(dir, std::nullopt, "/usr/bin/sqlite3"));
  if (dump.exit_status == 0) {
    auto nl = dump.out.find('\n');
    auto h1 = dump.out.substr(0, nl), h2 = dump.out.substr(nl + 1);
    EXPECT_THAT(h1, HasSubstr("pbkdf2_sha256$"));
    EXPECT_NE(h1, h2.substr(0, h2.find('\n')));
  }

  DevServer server({"--db", db, "--task-interval", "0"});
  EXPECT_EQ(login(server.url(), "carol", "s3cret pass").size(), 64u);
  EXPECT_EQ(api(server.url(), "POST", "/api/auth/login", "", {{"username", "carol"}, {"password", "s3cret"}})
                .status,
            401);
}

TEST(DevServerCli, BadOptionsExitWithUsage) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--chaos", "2"}, "--chaos: 应为 0 到 1 之间的概率"},
      {{"--chaos", "-0.01"}, "--chaos: 应为 0 到 1 之间的概率"},
      {{"--port", "70000"}, "--port: 应为 0 到 65535 之间的整数"},
      {{"--port", "-1"}, "--port: 应为 0 到 65535 之间的整数"},
      {{"--port", "80.5"}, "--port: 应为 0 到 65535 之间的整数"},
      {{"--port", "eighty"}, "--port: 不是数字: eighty"},
      {{"--user", "nopassword"}, "--user 的格式应为 NAME:PASSWORD"},
      {{"--bogus"}, "未知选项: --bogus"},
      {{"--rate"}, "--rate 缺少取值"},
      {{"--task-mix", "inference"}, "--task-mix 的格式应为 TYPE=WEIGHT,..."},
      {{"--task-mix", "chat=1.5"}, "--task-mix: 权重应为 0 到 1000 之间的整数"},
      {{"--rate", "1e300"}, "--rate: 应为 0 到 1000000"},
      {{"--rate", "-1"}, "--rate: 应为 0 到 1000000"},
      {{"--task-interval", "1e300"}, "--task-interval: 应为 0 到 1000000 秒"},
      {{"--task-interval", "-0.5"}, "--task-interval: 应为 0 到 1000000 秒"},
      {{"--chaos-delay", "1e300"}, "--chaos-delay: 应为 0 到 1000000 秒"},
      {{"--chaos-delay", "-1"}, "--chaos-delay: 应为 0 到 1000000 秒"},
      {{"--idle-timeout", "0"}, "--idle-timeout: 应大于 0 秒且不超过 1000000 秒"},
      {{"--idle-timeout", "1000000.5"}, "--idle-timeout: 应大于 0 秒且不超过 1000000 秒"},
      {{"--initial-points", "1e300"}, "--initial-points: 应为 0 到 1000000000"},
      {{"--initial-points", "-1"}, "--initial-points: 应为 0 到 1000000000"},
      {{"--seed", "1e300"}, "--seed: 应为非负整数"},
      {{"--node-timeout", "0"}, "--node-timeout: 应大于 0 秒且不超过 1000000 秒"},
      {{"--node-timeout", "-5"}, "--node-timeout: 应大于 0 秒且不超过 1000000 秒"},
      {{"--max-connections", "0"}, "--max-connections: 应为 1 到 1000000 之间的整数"},
      {{"--max-connections", "2.5"}, "--max-connections: 应为 1 到 1000000 之间的整数"},
      {{"--token-lifetime", "0"}, "--token-lifetime: 应大于 0 秒且不超过 1000000000 秒"},
      {{"--heartbeat-interval", "0"}, "--heartbeat-interval: 应大于 0 秒且不超过 1000000 秒"},
      {{"adduser", "carol"}, "adduser 需要 --db FILE"},
  };
  for (const auto& c : cases) {
    auto r = run_program(c.args, devserver_run(dir));
    EXPECT_EQ(r.exit_status, 2) << c.args[0];
    EXPECT_EQ(r.err,
              "usage: zelvo-devserver [options] | adduser --db FILE NAME [PASSWORD]\n"
              "zelvo-devserver: error: " +
                  c.error + "\n")
        << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

// ---- the web console's routes ------------------------------------------------------

// Runs SQL on a dev server's database file with the sqlite3 tool; false when it is missing.
bool run_sql(const TempDir& dir, const std::string& db, const std::string& sql) {
  if (access("/usr/bin/sqlite3", X_OK) != 0) return false;
  auto r = run_program({db, sql}, devserver_run(dir, std::nullopt, "/usr/bin/sqlite3"));
  EXPECT_EQ(r.exit_status, 0) << sql << "\n" << r.err;
  return r.exit_status == 0;
}

// The local time stamp, as the server writes them, `seconds_ago` seconds back.
std::string stamp_ago(double seconds_ago, const char* format = "%Y-%m-%dT%H:%M:%S") {
  time_t t = time(nullptr) - static_cast<time_t>(seconds_ago);
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  return std::string(buf, strftime(buf, sizeof buf, format, &local));
}

Json node_of(const std::string& url, const std::string& token, int64_t node) {
  for (const auto& d : api(url, "GET", "/api/my-devices", token).body)
    if (d["id"] == node) return d;
  return Json();
}

TEST(DevServerConsole, OwnerRenamesAndRemovesNodesAndNobodyElseCan) {
  DevServer server({"--user", "alice:wonder-land", "--user", "bob:builder-42", "--task-interval", "0.1",
                    "--task-mix", "compute=1"});
  const auto& url = server.url();
  auto alice = login(url, "alice", "wonder-land");
  auto bob = login(url, "bob", "builder-42");
  int64_t node = add_node(url, alice, "hw-console");
  std::string path = "/api/devices/" + std::to_string(node);

  Json fresh = node_of(url, alice, node);
  EXPECT_EQ(fresh["name"], nullptr);
  EXPECT_EQ(fresh["display_name"], "#" + std::to_string(node) + " · Test GPU");
  EXPECT_EQ(fresh["presence"], "online");
  EXPECT_GE(fresh["heartbeat_age"].get<double>(), 0.0);

  struct Case {
    const char* what;
    Json body;
    int status;
    Json name;          // the stored name afterwards
    std::string shown;  // display_name afterwards
  } cases[] = {
      {"trimmed", {{"name", "  机房一号 "}}, 200, "机房一号", "机房一号"},
      {"too long", {{"name", std::string(65, 'x')}}, 422, "机房一号", "机房一号"},
      {"line feed", {{"name", "a\nb"}}, 422, "机房一号", "机房一号"},
      {"escape", {{"name", "a\x1b[31mb"}}, 422, "机房一号", "机房一号"},
      {"not text", {{"name", 5}}, 422, "机房一号", "机房一号"},
      {"nothing to change", Json::object(), 422, "机房一号", "机房一号"},
      {"processor kept behind the name",
       {{"cpu_model", "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"}},
       200,
       "机房一号",
       "机房一号"},
      {"null gives the built name back",
       {{"name", nullptr}},
       200,
       nullptr,
       " · Intel Core i7-8700 CPU @ 3.20GHz"},
      {"blank likewise", {{"name", "x"}, {"cpu_model", ""}}, 200, "x", "x"},
      {"no processor: the GPU", {{"name", " "}}, 200, nullptr, " · Test GPU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = api(url, "PATCH", path, alice, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    Json now = node_of(url, alice, node);
    EXPECT_EQ(now["name"], c.name);
    auto shown = now["display_name"].get<std::string>();
    if (c.name.is_null())
      EXPECT_EQ(shown, fmt::format("#{}{}", node, c.shown));
    else
      EXPECT_EQ(shown, c.shown);
  }

  // A node seconds old has no hourly rate yet, also after its first task.
  auto task = wait_for_tasks(url, alice, node)[0]["id"].get<int64_t>();
  std::string t = "/api/tasks/" + std::to_string(task);
  ASSERT_EQ(api(url, "POST", t + "/accept", alice, {{"node_id", node}}).status, 200);
  ASSERT_EQ(
      api(url, "POST", t + "/complete", alice, {{"actual_cost", 0.0002}, {"duration_seconds", 1.0}}).status,
      200);
  EXPECT_TRUE(node_of(url, alice, node)["hourly_rate"].is_null());

  // Another user learns nothing and changes nothing.
  EXPECT_EQ(api(url, "PATCH", path, bob, {{"name", "mine now"}}).status, 404);
  EXPECT_EQ(api(url, "DELETE", path, bob).status, 404);
  EXPECT_EQ(node_of(url, alice, node)["name"], nullptr);
  EXPECT_EQ(api(url, "DELETE", "/api/devices/x", alice).status, 404);
  EXPECT_EQ(api(url, "PUT", path, alice, {{"name", "y"}}).status, 405);

  // Removing takes the node and its tasks; the money earned stays on the account.
  auto removed = api(url, "DELETE", path, alice);
  EXPECT_EQ(removed.status, 200) << removed.body.dump();
  EXPECT_TRUE(api(url, "GET", "/api/my-devices", alice).body.empty());
  EXPECT_EQ(api(url, "GET", t, alice).status, 404);
  EXPECT_EQ(api(url, "GET", "/api/my-earnings", alice).body.size(), 1u);
  EXPECT_DOUBLE_EQ(api(url, "GET", "/api/auth/me", alice).body["credit_balance"].get<double>(), 0.01);
  EXPECT_EQ(api(url, "DELETE", path, alice).status, 404);
  EXPECT_EQ(api(url, "POST", path + "/heartbeat", alice, {{"gpu_load", 0}, {"cpu_load", 0}}).status, 404);
}

// Late begins after two heartbeat intervals; a timeout shorter than that leaves no time to
// be late in (the thresholds themselves are tested on a clock of the test's own).
TEST(DevServerConsole, ANodeTimeoutShorterThanTwoHeartbeatsGoesFromOnlineToOffline) {
  DevServer server({"--user", "alice:wonder-land", "--task-interval", "0", "--node-timeout", "2"});
  const auto& url = server.url();
  auto alice = login(url, "alice", "wonder-land");
  int64_t node = add_node(url, alice);
  // The states seen, in order, polling until the node is offline.
  std::vector<std::pair<std::string, std::string>> seen;
  for (int i = 0; i < 400; ++i) {
    Json n = node_of(url, alice, node);
    std::pair<std::string, std::string> now{n["presence"], n["status"]};
    if (seen.empty() || seen.back() != now) seen.push_back(now);
    if (now.first == "offline") break;
    std::this_thread::sleep_for(50ms);
  }
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(seen, (std::vector<P>{{"online", "online"}, {"offline", "offline"}}));
}

TEST(DevServerConsole, EarningsByHourAndDayAndTransactionsByPage) {
  TempDir dir;
  std::string db = (dir / "platform.db").string();
  DevServer server(
      {"--db", db, "--user", "alice:wonder-land", "--user", "bob:builder-42", "--task-interval", "0"});
  const auto& url = server.url();
  auto alice = login(url, "alice", "wonder-land");
  auto bob = login(url, "bob", "builder-42");

  std::string sql = "BEGIN;";
  auto add = [&](const char* type, double amount, double seconds_ago, const std::string& what) {
    sql += fmt::format(
        "INSERT INTO transactions (user_id, type, amount, description, created_at) "
        "VALUES ((SELECT id FROM users WHERE username = 'alice'), '{}', {}, '{}', '{}.250000');",
        type, amount, what, stamp_ago(seconds_ago));
  };
  add("earning", 0.25, 3600, "an hour ago");
  add("earning", 0.25, 3600, "an hour ago too");
  add("earning", 1.0, 5 * 3600, "five hours ago");
  add("earning", 2.0, 3 * 86400, "three days ago");
  add("earning", 5.0, 40 * 86400, "too old for the chart");
  add("topup", 9.0, 60, "not an earning");
  for (int i = 0; i < 39; ++i) add("earning", 0.0, 7 * 86400, fmt::format("filler {}", i));
  if (!run_sql(dir, db, sql + "COMMIT;")) GTEST_SKIP() << "no sqlite3 tool to write the fixture";

  auto history = api(url, "GET", "/api/my-earnings/history", alice).body;
  const Json& hourly = history["hourly"];
  const Json& daily = history["daily"];
  ASSERT_EQ(hourly.size(), 24u);
  ASSERT_EQ(daily.size(), 30u);
  EXPECT_EQ(hourly.back()["start"], stamp_ago(0, "%Y-%m-%dT%H:00:00"));
  EXPECT_EQ(daily.back()["start"], stamp_ago(0, "%Y-%m-%d"));
  auto bucket = [](const Json& series, const std::string& start) {
    for (const auto& b : series)
      if (b["start"] == start) return b;
    return Json();
  };
  auto hour = bucket(hourly, stamp_ago(3600, "%Y-%m-%dT%H:00:00"));
  EXPECT_DOUBLE_EQ(hour["amount"].get<double>(), 0.5);
  EXPECT_EQ(hour["count"], 2);
  EXPECT_DOUBLE_EQ(bucket(daily, stamp_ago(3 * 86400, "%Y-%m-%d"))["amount"].get<double>(), 2.0);
  double hours_sum = 0, days_sum = 0;
  for (const auto& b : hourly) hours_sum += b["amount"].get<double>();
  for (const auto& b : daily) days_sum += b["amount"].get<double>();
  EXPECT_DOUBLE_EQ(hours_sum, 1.5);
  EXPECT_DOUBLE_EQ(days_sum, 3.5) << "older than 30 days and other types are left out";
  // Kept in a variable: a range-for over a member of a temporary reads freed memory.
  Json bobs = api(url, "GET", "/api/my-earnings/history", bob).body;
  for (const auto& b : bobs["daily"]) EXPECT_EQ(b["amount"], 0.0) << "bob sees none of alice's";

  auto page = [&](const std::string& query) {
    return api(url, "GET", "/api/my-transactions" + query, alice);
  };
  auto first = page("").body;
  EXPECT_EQ(first["total"], 45);
  EXPECT_EQ(first["pages"], 3);
  ASSERT_EQ(first["transactions"].size(), 20u);
  EXPECT_EQ(first["transactions"][0]["description"], "filler 38") << "newest first";
  auto last = page("?page=3").body;
  ASSERT_EQ(last["transactions"].size(), 5u);
  EXPECT_EQ(last["transactions"][4]["description"], "an hour ago");
  EXPECT_TRUE(page("?page=4").body["transactions"].empty());
  EXPECT_EQ(page("?page=1&per_page=100").body["transactions"].size(), 45u);
  for (const char* bad : {"?page=0", "?page=x", "?page=-1", "?per_page=101", "?page=99999999999"})
    EXPECT_EQ(page(bad).status, 422) << bad;
  EXPECT_EQ(api(url, "GET", "/api/my-transactions", bob).body["total"], 0);
  EXPECT_TRUE(api(url, "GET", "/api/my-earnings", alice).body.is_array()) << "the client's list stays a list";
}

TEST(DevServerConsole, ADatabaseFromBeforeNodeNamesStillWorks) {
  TempDir dir;
  std::string db = (dir / "platform.db").string();
  int64_t node = 0;
  {
    DevServer before({"--db", db, "--user", "alice:wonder-land", "--task-interval", "0"});
    node = add_node(before.url(), login(before.url(), "alice", "wonder-land"), "hw-old");
  }
  if (!run_sql(dir, db, "ALTER TABLE nodes DROP COLUMN name; ALTER TABLE nodes DROP COLUMN cpu_model;"))
    GTEST_SKIP() << "no sqlite3 tool to make an old database";
  DevServer after({"--db", db, "--task-interval", "0"});
  auto alice = login(after.url(), "alice", "wonder-land");
  EXPECT_EQ(node_of(after.url(), alice, node)["name"], nullptr);
  EXPECT_EQ(
      api(after.url(), "PATCH", "/api/devices/" + std::to_string(node), alice, {{"name", "kept"}}).status,
      200);
  EXPECT_EQ(node_of(after.url(), alice, node)["display_name"], "kept");
}

}  // namespace
}  // namespace zelvo::test
