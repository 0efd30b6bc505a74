// start, stop and status driven through the built program against a scripted platform.
#include <atomic>
#include <chrono>
#include <ctime>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "support/e2e.h"
#include "support/http_stub.h"

namespace zelvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

void write_config(const std::filesystem::path& home, const std::string& server) {
  std::filesystem::create_directories(home / ".zelvo");
  std::ofstream(home / ".zelvo/config.json")
      << R"({"server": ")" << server << R"(", "token": "tok", "username": "alice", "upstream": {}})";
}

std::optional<std::string> pid_file(const std::filesystem::path& home) {
  return read_file_if_exists(home / ".zelvo/worker.pid");
}

// A platform with node 5 and, once `go` is set, two quick tasks of a kind the worker runs
// locally (once).
void script_platform(HttpStub& stub,
                     std::shared_ptr<std::atomic<bool>> go = std::make_shared<std::atomic<bool>>(true)) {
  stub.on("POST", "/api/devices/register",
          CannedResponse::json(200, R"({"node_id": 5, "verify_code": "v", "fingerprint": "f00d"})"));
  stub.on("POST", "/api/devices/5/verify", CannedResponse::json(200, "{}"));
  stub.on("POST", "/api/devices/5/heartbeat", CannedResponse::json(200, "{}"));
  stub.on("GET", "/api/devices/5/status", CannedResponse::json(200, R"({"status": "online"})"));
  auto served = std::make_shared<std::atomic<bool>>(false);
  stub.on("GET", "/api/tasks/pool/assigned/5", [served, go](const RecordedRequest&) {
    if (!*go || served->exchange(true)) return CannedResponse::json(200, R"({"tasks": []})");
    return CannedResponse::json(200, R"({"tasks": [{"id": 1}, {"id": 2}]})");
  });
  for (const char* id : {"1", "2"}) {
    std::string base = std::string("/api/tasks/") + id;
    stub.on(
        "GET", base,
        CannedResponse::json(200, std::string(R"({"id": )") + id + R"(, "type": "render", "prompt": "ab"})"));
    stub.on("POST", base + "/accept", CannedResponse::json(200, "{}"));
    stub.on("POST", base + "/complete", CannedResponse::json(200, R"({"earnings": 0.5})"));
  }
}

// Starts the program without waiting for it; its output goes to a file (or terminal). A
// test that waits for the worker's polls runs zelvo-fast, whose waits are ten times shorter.
Child spawn_zelvo(const std::vector<std::string>& args, const std::filesystem::path& home,
                  const std::filesystem::path& out, const std::string& program = ZELVO_BIN) {
  std::vector<std::string> env = {"HOME=" + home.string(), std::string("PATH=") + std::getenv("PATH"),
                                  "NO_COLOR=1"};
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child(argv, {.env = env, .out = {Output::File, out}, .err = {Output::SameAsOut}});
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

long long stored_tasks(const std::filesystem::path& home) {
  auto text = read_file_if_exists(home / ".zelvo/state.json");
  if (!text) return -1;
  auto state = try_parse_json(*text);
  if (!state || !state->contains("tasks_completed")) return -1;
  return (*state)["tasks_completed"].get<long long>();
}

TEST(Control, StartRefusesWithoutLogin) {
  for (auto args : {std::vector<std::string>{"start"}, std::vector<std::string>{"start", "-f"}}) {
    TempDir home;
    RunResult r = run_zelvo(args, {.home = home.path()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "❌ 未登录！请先运行 zelvo login\n");
    EXPECT_FALSE(pid_file(home.path()));
  }
}

TEST(Control, StopAndStatusCleanUpStalePidFiles) {
  // A process that has certainly ended: spawn one and reap it.
  Child ended({"true"});
  ended.wait();
  const pid_t dead = ended.pid();
  // A live process named by a record that no worker's lock backs: never signalled.
  Child unrelated({"sleep", "60"});

  for (std::string content :
       {std::string("abc"), std::string(""), std::to_string(dead), std::to_string(unrelated.pid())}) {
    for (const char* command : {"stop", "status"}) {
      SCOPED_TRACE(std::string(command) + " with PID file '" + content + "'");
      TempDir home;
      std::filesystem::create_directories(home / ".zelvo");
      std::ofstream(home / ".zelvo/worker.pid") << content;
      RunResult r = run_zelvo({command}, {.home = home.path()});
      EXPECT_FALSE(pid_file(home.path()));
      if (std::string(command) == "stop") {
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, "⚠️  Worker 未运行\n");
      } else if (std::string(command) == "status") {
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_THAT(r.out, HasSubstr("● 已停止"));
      }
    }
  }
  EXPECT_FALSE(unrelated.poll()) << "the unrelated process ended";
}

TEST(Control, StatusShowsStoredLoginLastNodeAndUpstream) {
  TempDir home;
  RunResult bare = run_zelvo({"status"}, {.home = home.path()});
  EXPECT_EQ(bare.exit_status, 0);
  EXPECT_THAT(bare.out, Not(HasSubstr("服务器")));
  EXPECT_THAT(bare.out, Not(HasSubstr("最后节点ID")));
  EXPECT_THAT(bare.out, Not(HasSubstr("上游API")));
  EXPECT_THAT(bare.out, HasSubstr("💻 本机硬件:"));

  std::filesystem::create_directories(home / ".zelvo");
  std::ofstream(home / ".zelvo/config.json")
      << R"({"server": "http://x[y]", "token": "t", "upstream": {"url": "http://up", "key": "", "models": {}}})";
  std::ofstream(home / ".zelvo/state.json") << R"({"node_id": "节点-9", "started_at": null})";
  RunResult r = run_zelvo({"status"}, {.home = home.path()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, HasSubstr("http://x[y]"));
  EXPECT_THAT(r.out, HasSubstr("用户"));
  EXPECT_THAT(r.out, HasSubstr("最后节点ID"));
  EXPECT_THAT(r.out, HasSubstr("节点-9"));
  EXPECT_THAT(r.out, HasSubstr("\n🔗 上游API: http://up\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("待上报")));

  // Results a worker finished and the platform does not have yet.
  std::filesystem::create_directories(home / ".zelvo/outbox");
  for (const char* id : {"5", "6"})
    std::ofstream(home / ".zelvo/outbox" / (std::string("task-") + id + ".json"))
        << R"({"task_id": )" << id
        << R"(, "node_id": 7, "actual_cost": 0, "result": "", "duration_seconds": 1})";
  RunResult pending = run_zelvo({"status"}, {.home = home.path()});
  EXPECT_EQ(pending.exit_status, 0);
  EXPECT_THAT(pending.out, ::testing::ContainsRegex("待上报 +2 个任务结果"));

  std::ofstream(home / ".zelvo/config.json") << "{not json";
  RunResult broken = run_zelvo({"status"}, {.home = home.path()});
  EXPECT_EQ(broken.exit_status, 1);
  EXPECT_THAT(broken.out, HasSubstr("Z E L V O"));  // fails after its logo
  EXPECT_FALSE(broken.err.empty());
}

// status of a running worker (this test process holds the worker's lock and is named by
// the PID file) adds one row for each thing its activity record says applies; with none,
// or with a record that is damaged or another process's, the output is that of an
// ordinary running worker, byte for byte.
TEST(Control, StatusAddsWhatTheWorkerIsDoing) {
  TempDir home;
  write_config(home.path(), "http://127.0.0.1:9");
  std::ofstream(home / ".zelvo/state.json") << R"({"node_id": 5})";
  const int lock = ::open((home / ".zelvo/worker.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  struct flock named {};  // the record lock that names the worker's process
  named.l_type = F_WRLCK;
  ASSERT_EQ(::fcntl(lock, F_SETLK, &named), 0);
  const std::string pid = std::to_string(::getpid());
  std::ofstream(home / ".zelvo/worker.pid") << pid;
  const RunOptions options{.home = home.path(), .env = {{"TZ", "UTC"}, {"COLUMNS", "100"}}};

  RunResult plain = run_zelvo({"status"}, options);
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  ASSERT_THAT(plain.out, HasSubstr("● 运行中"));
  const std::string node_row = "\n 节点ID    5";
  ASSERT_THAT(plain.out, HasSubstr(node_row));

  const double now = static_cast<double>(std::time(nullptr));
  auto record = [&](const std::string& members) {
    return "{" + members + R"(, "started": )" + std::to_string(now - 3600) + "}";
  };
  const std::string own = R"("pid": )" + pid;
  const std::string recent = R"("last_heartbeat": )" + std::to_string(now - 20);
  const std::string idle = R"("busy_cpu": false, "on_battery": false)";
  // The rows after the node row, up to the end of the table, without their padding.
  auto added_rows = [&](const std::string& out) {
    std::string rows;
    std::istringstream lines(out.substr(out.find(node_row) + node_row.size()));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty())
      rows += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    return rows;
  };
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    std::string rows;  // the rows after the node row; none: the plain output
  };
  const Case cases[] = {
      {"no record", "", ""},
      {"an ordinary worker", record(own + ", " + recent + ", " + idle), ""},
      {"damaged", "{\"pid\": " + pid, ""},
      {"another process's", record(R"("pid": 1, "busy_cpu": true, "on_battery": true)"), ""},
      {"busy", record(own + ", " + recent + R"(, "busy_cpu": true, "on_battery": false)"),
       " 任务接收  ⏸ 暂停 (本机繁忙)\n"},
      {"every rule",
       record(own + ", " + recent +
              R"(, "busy_cpu": true, "on_battery": true, "outside_hours": "22:00-07:30")"),
       " 任务接收  ⏸ 暂停 (本机繁忙，使用电池供电，不在运行时段 22:00-07:30)\n"},
      {"reconnecting",
       record(own + R"(, "last_heartbeat": 1765800000, "reconnecting_since": 1765800030, )" + idle),
       " 平台连接  📡 重连中 (自 2025-12-15 12:00:30 起)\n 最后心跳  2025-12-15 12:00:00\n"},
      {"heartbeats late", record(own + R"(, "last_heartbeat": 1765800000, )" + idle),
       " 最后心跳  2025-12-15 12:00:00\n"},
      {"no heartbeat for an hour", record(own + ", " + idle),
       " 最后心跳  尚无 (启动于 " + zelvo::local_date_time(now - 3600) + ")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home / ".zelvo/worker-status.json");
    if (!c.file.empty()) std::ofstream(home / ".zelvo/worker-status.json") << c.file;
    RunResult r = run_zelvo({"status"}, options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    if (c.rows.empty())
      EXPECT_EQ(r.out, plain.out);
    else
      EXPECT_EQ(added_rows(r.out), c.rows);
  }
  ::close(lock);
}

// A foreground run resumed from a state of 7 tasks completes 2 more; Ctrl+C prints the
// notice, the worker ends promptly, and the summary counts this run's tasks only.
TEST(Control, ForegroundRunSummaryCountsThisRunOnly) {
  HttpStub stub;
  script_platform(stub);
  TempDir home;
  write_config(home.path(), stub.url());
  std::ofstream(home / ".zelvo/state.json")
      << R"({"node_id": 5, "started_at": null, "tasks_completed": 7, "total_earned": 1.25})";

  Child worker = spawn_zelvo({"start", "-f"}, home.path(), home / "out.txt", ZELVO_FAST_BIN);
  ASSERT_TRUE(wait_until([&] { return stored_tasks(home.path()) == 9; }, 60s)) << read_file(home / "out.txt");
  EXPECT_EQ(pid_file(home.path()), std::to_string(worker.pid()));  // a foreground run is seen too
  worker.signal(SIGINT);
  worker.signal(SIGINT);  // a second one changes nothing
  // Idle, it ends within a few seconds; 20 leave room for a task in hand and a loaded machine.
  std::optional<int> status = worker.wait_for(20s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  std::string out = read_file(home / "out.txt");
  EXPECT_THAT(out, HasSubstr("🚀 启动 ZELVO Worker...\n\n"));
  EXPECT_THAT(out, HasSubstr("\n收到停止信号，正在退出...\n"));
  EXPECT_THAT(out, HasSubstr("Worker 已停止\n   📊 本次运行:\n      完成: 2 个任务\n      收益: ¥1.0000\n"));
  EXPECT_FALSE(std::filesystem::exists(home / ".zelvo/worker.log"));  // the terminal is the log
  EXPECT_FALSE(pid_file(home.path()));                                // removed at the end
}

// Settings that cannot be used stop a start before anything runs, in either mode.
TEST(Control, StartRefusesDamagedSettings) {
  TempDir home;
  write_config(home.path(), "http://127.0.0.1:9");
  for (const char* text : {R"({"run_when_idle": true,)", R"({"max_parallel_tasks": 5})",
                           R"({"run_on_battery": "no"})", R"({"active_hours": "22:00-7:30"})"}) {
    std::ofstream(home / ".zelvo/settings.json") << text;
    for (auto args : {std::vector<std::string>{"start"}, std::vector<std::string>{"start", "-f"}}) {
      SCOPED_TRACE(std::string(text) + " " + args.back());
      RunResult r = run_zelvo(args, {.home = home.path()});
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, ::testing::StartsWith("zelvo: error: " + (home / ".zelvo/settings.json").string()));
      EXPECT_FALSE(pid_file(home.path()));
    }
  }
}

// Every line of a log file has the terminal's layout, with the date in front.
void expect_log_layout(const std::string& log) {
  const std::regex line(
      R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[zelvo(\.worker|\.executor)?\] (INFO|WARNING|ERROR): .*)");
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string started_pid(const RunResult& started) {
  const std::string mark = "✅ Worker 已启动！PID: ";
  size_t at = started.out.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return started.out.substr(at, started.out.find('\n', at) - at);
}

// Stop leaves the record to the worker, which ends promptly and removes it. Once it has
// ended, the next start runs exactly one new worker.
TEST(Control, BackgroundStartStatusStop) {
  HttpStub stub;
  script_platform(stub);
  TempDir home;
  write_config(home.path(), stub.url());

  // The background worker is the forked starter: it keeps the shorter waits of zelvo-fast.
  const RunOptions fast{.home = home.path(), .timeout = 30s, .program = ZELVO_FAST_BIN};
  RunResult started = run_zelvo({"start"}, fast);
  ASSERT_EQ(started.exit_status, 0) << started.out << started.err;
  auto pid_text = pid_file(home.path());
  ASSERT_TRUE(pid_text);
  EXPECT_THAT(started.out, HasSubstr("🚀 启动Worker后台守护进程...\n"));
  EXPECT_EQ(started_pid(started), *pid_text);
  // Reported only once the node was registered.
  EXPECT_EQ(stub.requests("POST", "/api/devices/5/verify").size(), 1u);
  pid_t pid = static_cast<pid_t>(std::stol(*pid_text));
  EXPECT_EQ(::kill(pid, 0), 0);
  // The specified lines as they were, then where the log is kept.
  const std::filesystem::path log = home / ".zelvo/worker.log";
  EXPECT_THAT(started.out,
              HasSubstr("✅ Worker 已启动！PID: " + *pid_text +
                        "\n   💡 运行 zelvo status 查看状态\n   💡 运行 zelvo stop 停止\n   📄 日志: " +
                        log.string() + "\n"));
  ASSERT_TRUE(wait_until([&] { return stored_tasks(home.path()) == 2; }, 60s));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string logged = read_file(log);
  EXPECT_THAT(logged, HasSubstr(" [zelvo.worker] INFO:   ZELVO Worker v2.0.0 启动\n"));
  EXPECT_THAT(logged, HasSubstr(" [zelvo.worker] INFO:   ✅ 节点 #5 注册成功！指纹: f00d...\n"));
  EXPECT_THAT(logged, HasSubstr(" [zelvo.worker] INFO:      📊 累计: ¥1.0000 (2个任务)\n"));
  expect_log_layout(logged);

  RunResult again = run_zelvo({"start", "-f"}, {.home = home.path()});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_THAT(again.out, HasSubstr("⚠️  Worker 已经在运行中！\n   PID: " + *pid_text + "\n"));

  RunResult status = run_zelvo({"status"}, {.home = home.path()});
  EXPECT_THAT(status.out, HasSubstr("● 运行中"));
  EXPECT_THAT(status.out, HasSubstr(*pid_text));

  const std::string signalled = "✅ 已发送停止信号到 PID " + *pid_text + "\n";
  RunResult stop = run_zelvo({"stop"}, {.home = home.path()});
  EXPECT_EQ(stop.exit_status, 0);
  EXPECT_EQ(stop.out, signalled);

  bool ended = wait_until([&] { return process_ended(pid); }, 20s);
  if (!ended) ::kill(pid, SIGKILL);
  ASSERT_TRUE(ended) << "the stopped worker did not end promptly";
  EXPECT_FALSE(pid_file(home.path()));  // removed by the worker itself
  EXPECT_EQ(run_zelvo({"stop"}, {.home = home.path()}).out, "⚠️  Worker 未运行\n");

  RunResult second = run_zelvo({"start"}, fast);
  ASSERT_EQ(second.exit_status, 0) << second.out << second.err;
  auto second_pid = pid_file(home.path());
  ASSERT_TRUE(second_pid);
  EXPECT_EQ(started_pid(second), *second_pid);
  EXPECT_EQ(occurrences(read_file(log), "ZELVO Worker v2.0.0 启动"), 2u);  // appended to
  EXPECT_THAT(run_zelvo({"status"}, {.home = home.path()}).out, HasSubstr(*second_pid));
  ::kill(static_cast<pid_t>(std::stol(*second_pid)), SIGKILL);  // no need to wait for a wind-down
  ASSERT_TRUE(wait_until([&] { return process_ended(static_cast<pid_t>(std::stol(*second_pid))); }, 10s));
  // Killed without a chance to clean up: the record stays, and is stale at once.
  EXPECT_TRUE(pid_file(home.path()));
  EXPECT_EQ(run_zelvo({"stop"}, {.home = home.path()}).out, "⚠️  Worker 未运行\n");
  EXPECT_FALSE(pid_file(home.path()));
}

// A foreground worker keeps a PID file under its lock like a background one: start
// refuses with its PID, status shows it, stop ends it.
TEST(Control, ForegroundWorkerIsSeenAndStopped) {
  HttpStub stub;
  script_platform(stub);
  TempDir home;
  write_config(home.path(), stub.url());
  Child fg = spawn_zelvo({"start", "-f"}, home.path(), home / "out.txt");
  ASSERT_TRUE(wait_until([&] { return stub.requests("POST", "/api/devices/5/verify").size() == 1; }, 30s))
      << read_file(home / "out.txt");
  const std::string pid = std::to_string(fg.pid());
  for (auto args : {std::vector<std::string>{"start"}, std::vector<std::string>{"start", "-f"}}) {
    RunResult refused = run_zelvo(args, {.home = home.path()});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out,
              "⚠️  Worker 已经在运行中！\n   PID: " + pid + "\n   💡 运行 zelvo stop 停止后再试\n");
  }
  RunResult status = run_zelvo({"status"}, {.home = home.path()});
  EXPECT_THAT(status.out, HasSubstr("● 运行中"));
  EXPECT_THAT(status.out, HasSubstr(pid));
  RunResult stop = run_zelvo({"stop"}, {.home = home.path()});
  EXPECT_EQ(stop.exit_status, 0);
  EXPECT_EQ(stop.out, "✅ 已发送停止信号到 PID " + pid + "\n");
  std::optional<int> ended = fg.wait_for(100s);
  ASSERT_TRUE(ended) << "the stopped worker did not wind down";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  EXPECT_FALSE(pid_file(home.path()));
  EXPECT_THAT(read_file(home / "out.txt"), HasSubstr("\n收到停止信号，正在退出...\n"));
}

// The lock names the worker, not the PID file: a planted id never receives the signal (a
// `sleep` stands in for the foreign process) and a damaged file neither hides the worker
// nor gets shown.
TEST(Control, PlantedOrDamagedPidFileNeverAimsAStop) {
  HttpStub stub;
  script_platform(stub);
  TempDir home;
  write_config(home.path(), stub.url());
  Child fg = spawn_zelvo({"start", "-f"}, home.path(), home / "out.txt");
  ASSERT_TRUE(wait_until([&] { return stub.requests("POST", "/api/devices/5/verify").size() == 1; }, 30s))
      << read_file(home / "out.txt");
  const std::string pid = std::to_string(fg.pid());
  Child foreign({"sleep", "60"});
  const std::filesystem::path pid_path = home / ".zelvo/worker.pid";

  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"another process", [&] { std::ofstream(pid_path) << foreign.pid(); }},
      {"init", [&] { std::ofstream(pid_path) << 1; }},
      {"zero", [&] { std::ofstream(pid_path) << 0; }},
      {"minus one", [&] { std::ofstream(pid_path) << -1; }},
      {"escapes", [&] { std::ofstream(pid_path) << "\x1b[2J\x1b]0;pwned\a42"; }},
      {"2 MB", [&] { std::ofstream(pid_path) << std::string(2'000'000, '7'); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(pid_path.c_str(), 0600), 0); }},
      {"directory", [&] { std::filesystem::create_directory(pid_path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(pid_path);
    c.plant();
    RunResult status = run_zelvo({"status"}, {.home = home.path()});
    EXPECT_THAT(status.out, HasSubstr("● 运行中"));
    EXPECT_THAT(status.out, ::testing::ContainsRegex("PID +" + pid + " *\n"));
    RunResult again = run_zelvo({"start"}, {.home = home.path()});
    EXPECT_EQ(again.out,
              "⚠️  Worker 已经在运行中！\n   PID: " + pid + "\n   💡 运行 zelvo stop 停止后再试\n");
  }

  std::filesystem::remove_all(pid_path);
  std::ofstream(pid_path) << foreign.pid();
  RunResult stop = run_zelvo({"stop"}, {.home = home.path()});
  EXPECT_EQ(stop.out, "✅ 已发送停止信号到 PID " + pid + "\n");
  std::optional<int> ended = fg.wait_for(100s);
  ASSERT_TRUE(ended) << "the stopped worker did not wind down";
  EXPECT_FALSE(foreign.poll()) << "the foreign process was signalled";
  // The worker leaves a record that is not its own in place.
  EXPECT_EQ(pid_file(home.path()), std::to_string(foreign.pid()));
  EXPECT_EQ(run_zelvo({"stop"}, {.home = home.path()}).out, "⚠️  Worker 未运行\n");
  EXPECT_FALSE(pid_file(home.path()));
}

// Under systemd a signalled worker would be started again at once: stop leaves it alone
// and says how to stop the service; status and start see it as any other.
TEST(Control, ServiceWorkerIsSeenButStoppedThroughSystemd) {
  HttpStub stub;
  script_platform(stub);
  TempDir home;
  write_config(home.path(), stub.url());
  std::vector<std::string> env = {"HOME=" + home.path().string(), std::string("PATH=") + std::getenv("PATH"),
                                  "NO_COLOR=1", "INVOCATION_ID=0123456789abcdef0123456789abcdef"};
  Child service({ZELVO_BIN, "start", "-f"},
                {.env = env, .out = {Output::File, home / "out.txt"}, .err = {Output::SameAsOut}});
  ASSERT_TRUE(wait_until([&] { return stub.requests("POST", "/api/devices/5/verify").size() == 1; }, 30s))
      << read_file(home / "out.txt");
  const std::string pid = std::to_string(service.pid());
  EXPECT_THAT(run_zelvo({"status"}, {.home = home.path()}).out, HasSubstr("● 运行中"));
  RunResult refused = run_zelvo({"start"}, {.home = home.path()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(refused.out, HasSubstr("   PID: " + pid + "\n"));

  RunResult stop = run_zelvo({"stop"}, {.home = home.path()});
  EXPECT_EQ(stop.exit_status, 1);
  EXPECT_EQ(stop.out,
            "⚠️  Worker 作为 systemd 用户服务运行 (PID " + pid +
                ")\n   💡 运行 systemctl --user stop zelvo 停止服务 (直接发送信号会被 systemd 重新启动)\n");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(service.poll()) << "stop signalled the service's worker";
  EXPECT_THAT(read_file(home / "out.txt"), Not(HasSubstr("收到停止信号")));

  // systemctl's SIGTERM ends it as usual, and its records go with it.
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait_for(100s));
  EXPECT_FALSE(pid_file(home.path()));
  EXPECT_FALSE(std::filesystem::exists(home / ".zelvo/worker.service"));
}

// Reads `fd` to its end; false when it is still open after `limit`.
bool read_to_end(int fd, std::chrono::seconds limit, std::string& out) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
}

// A background start in a script (`out=$(zelvo start)`, `zelvo start | tail`) hands back
// its output at once: the worker keeps no part of the pipe and writes its log file only,
// where its last words (notice, "Worker 已停止", summary) end up too.
TEST(Control, BackgroundStartInAScriptReturnsAtOnce) {
  HttpStub stub;
  script_platform(stub);
  TempDir home;
  write_config(home.path(), stub.url());
  std::vector<std::string> env = {"HOME=" + home.path().string(), std::string("PATH=") + std::getenv("PATH")};
  Child starter({ZELVO_FAST_BIN, "start"}, {.env = env, .out = {Output::Pipe}, .err = {Output::SameAsOut}});
  std::string out;
  ASSERT_TRUE(read_to_end(starter.out(), 60s, out)) << "the pipe is still open: " << out;
  std::optional<int> status = starter.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
  auto pid_text = pid_file(home.path());
  ASSERT_TRUE(pid_text);
  EXPECT_THAT(out, HasSubstr("✅ Worker 已启动！PID: " + *pid_text + "\n"));
  const pid_t worker = static_cast<pid_t>(std::stol(*pid_text));
  EXPECT_FALSE(process_ended(worker));

  ASSERT_TRUE(wait_until([&] { return stored_tasks(home.path()) == 2; }, 60s));
  EXPECT_EQ(run_zelvo({"stop"}, {.home = home.path()}).exit_status, 0);
  bool ended = wait_until([&] { return process_ended(worker); }, 100s);
  if (!ended) ::kill(worker, SIGKILL);
  ASSERT_TRUE(ended) << "the stopped worker did not wind down";
  const std::string logged = read_file(home / ".zelvo/worker.log");
  expect_log_layout(logged);
  for (const char* line :
       {" [zelvo.worker] INFO:   ✅ 任务 #2 完成！\n", " [zelvo] INFO: 收到停止信号，正在退出...\n",
        " [zelvo] INFO: Worker 已停止\n", " [zelvo] INFO:    📊 本次运行:\n",
        " [zelvo] INFO:       完成: 2 个任务\n", " [zelvo] INFO:       收益: ¥1.0000\n"})
    EXPECT_THAT(logged, HasSubstr(line));
  EXPECT_LT(logged.find("收到停止信号"), logged.find("Worker 已停止"));
}

// A FIFO where the log goes cannot hold a start up: one WARNING, and the worker runs
// without its file. A directory left open by an earlier version is closed up on the way.
TEST(Control, StartCopesWithAFifoLogAndTightensModes) {
  HttpStub stub;
  script_platform(stub);
  TempDir home;
  write_config(home.path(), stub.url());
  ASSERT_EQ(::mkfifo((home / ".zelvo/worker.log").c_str(), 0600), 0);
  ::chmod((home / ".zelvo").c_str(), 0777);
  std::ofstream(home / ".zelvo/state.json") << R"({"node_id": 5, "started_at": null})";
  ::chmod((home / ".zelvo/state.json").c_str(), 0644);

  RunResult started = run_zelvo({"start"}, {.home = home.path(), .timeout = 30s});
  EXPECT_FALSE(started.timed_out);
  ASSERT_EQ(started.exit_status, 0) << started.out << started.err;
  EXPECT_EQ(occurrences(started.out, "WARNING: ⚠️ 日志文件无法打开: "), 1u) << started.out;
  EXPECT_THAT(started.out, Not(HasSubstr("📄 日志:")));
  auto pid_text = pid_file(home.path());
  ASSERT_TRUE(pid_text);
  const pid_t worker = static_cast<pid_t>(std::stol(*pid_text));
  EXPECT_THAT(run_zelvo({"status"}, {.home = home.path()}).out, HasSubstr("● 运行中"));
  struct stat st {};
  ASSERT_EQ(::stat((home / ".zelvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((home / ".zelvo/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::kill(worker, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return process_ended(worker); }, 10s));
}

// SIGHUP re-reads the settings: a valid file is taken with one line, a damaged one is named
// with its member and changes nothing; the worker runs on either way.
TEST(Control, HangUpReReadsTheSettings) {
  HttpStub stub;
  script_platform(stub);
  TempDir home;
  write_config(home.path(), stub.url());
  Child fg = spawn_zelvo({"start", "-f"}, home.path(), home / "out.txt");
  ASSERT_TRUE(wait_until([&] { return stub.requests("POST", "/api/devices/5/verify").size() == 1; }, 30s))
      << read_file(home / "out.txt");
  const std::string settings = (home / ".zelvo/settings.json").string();
  auto logged = [&](const std::string& line) {
    return wait_until([&] { return read_file(home / "out.txt").find(line) != std::string::npos; }, 20s);
  };

  std::ofstream(settings) << R"({"max_parallel_tasks": 1})";
  fg.signal(SIGHUP);
  EXPECT_TRUE(logged("INFO: 🔄 已重新读取设置 " + settings + "，自下次轮询起生效\n"))
      << read_file(home / "out.txt");
  std::ofstream(settings) << R"({"max_parallel_tasks": 9})";
  fg.signal(SIGHUP);
  EXPECT_TRUE(logged("ERROR: ❌ 设置未更新，继续使用原设置: " + settings + ": max_parallel_tasks 应为"))
      << read_file(home / "out.txt");

  fg.signal(SIGTERM);
  std::optional<int> status = fg.wait_for(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(occurrences(read_file(home / "out.txt"), "已重新读取设置"), 1u);
}

// A stop that comes in a storm of hang-ups (a reload racing a stop) ends the worker within
// its grace, with the hang-ups still coming while it winds down and after.
void hang_up_storm_then_stop(int runs) {
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    HttpStub stub;
    script_platform(stub);
    TempDir home;
    write_config(home.path(), stub.url());
    Child fg = spawn_zelvo({"start", "-f"}, home.path(), home / "out.txt");
    ASSERT_TRUE(wait_until([&] { return stub.requests("POST", "/api/devices/5/verify").size() == 1; }, 30s))
        << read_file(home / "out.txt");
    std::atomic<bool> storm = true;
    std::thread hang_ups([&] {
      while (storm) {
        fg.signal(SIGHUP);
        std::this_thread::sleep_for(20us);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 37 * run % 100));
    fg.signal(SIGTERM);
    std::this_thread::sleep_for(300ms);
    storm = false;
    hang_ups.join();
    std::optional<int> status = fg.wait_for(15s);
    ASSERT_TRUE(status) << "the worker did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

TEST(Control, HangUpStormThenStopEnds) {
  hang_up_storm_then_stop(3);
}

TEST(ControlSoak, HangUpStormThenStopEndsEveryTime) {
  hang_up_storm_then_stop(20);
}

// A background worker outlives the terminal that started it: the hang-up signal and
// writes to the closed terminal leave it running, and its log file goes on.
TEST(Control, BackgroundWorkerOutlivesItsTerminal) {
  auto go = std::make_shared<std::atomic<bool>>(false);
  HttpStub stub;
  script_platform(stub, go);
  TempDir home;
  write_config(home.path(), stub.url());

  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::filesystem::path terminal = ::ptsname(master);
  // The start's output up to its last line, where the log is kept.
  const std::string last_line = "📄 日志: " + (home / ".zelvo/worker.log").string();
  std::string shown;
  std::thread reader([&] {
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    for (auto end = std::chrono::steady_clock::now() + 60s;
         shown.find(last_line) == std::string::npos && std::chrono::steady_clock::now() < end;) {
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) shown.append(buf, static_cast<size_t>(n));
    }
  });

  Child starter = spawn_zelvo({"start"}, home.path(), terminal, ZELVO_FAST_BIN);
  std::optional<int> status = starter.wait_for(60s);
  reader.join();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  auto pid_text = pid_file(home.path());
  ASSERT_TRUE(pid_text);
  const pid_t worker = static_cast<pid_t>(std::stol(*pid_text));

  // The terminal goes away: its other end closes, and the hang-up is signalled.
  ::close(master);
  EXPECT_THAT(shown, HasSubstr(last_line));
  ::kill(worker, SIGHUP);
  go->store(true);

  wait_until([&] { return stored_tasks(home.path()) == 2 || process_ended(worker); }, 60s);
  ASSERT_FALSE(process_ended(worker)) << "the worker ended with its terminal";
  EXPECT_EQ(stored_tasks(home.path()), 2);
  std::string logged = read_file(home / ".zelvo/worker.log");
  EXPECT_THAT(logged, HasSubstr(" [zelvo.worker] INFO:   ✅ 任务 #2 完成！\n"));

  // The stop request reaches the log at once; the wind-down is not waited for.
  EXPECT_EQ(run_zelvo({"stop"}, {.home = home.path()}).exit_status, 0);
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(home / ".zelvo/worker.log").find("INFO: 正在停止 Worker...\n") != std::string::npos;
      },
      10s));
  ::kill(worker, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return process_ended(worker); }, 10s));
}

// The parent answers for its child: a child that cannot register makes the start fail,
// with the child's error, and leaves nothing behind.
TEST(Control, BackgroundStartThatCannotRegisterFails) {
  unsigned short port = 0;
  {
    HttpStub gone;  // a port that nothing listens on once the stub has closed
    port = static_cast<unsigned short>(std::stoi(gone.url().substr(gone.url().rfind(':') + 1)));
  }
  TempDir home;
  write_config(home.path(), "http://127.0.0.1:" + std::to_string(port));
  Child unrelated({"sleep", "60"});
  std::ofstream(home / ".zelvo/worker.pid") << unrelated.pid();  // a stale record on top

  RunResult r = run_zelvo({"start"}, {.home = home.path(), .timeout = 30s});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.out, HasSubstr("🚀 启动Worker后台守护进程...\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("✅ Worker 已启动")));
  // The child's own last words went to its log, not to the pipe it let go of.
  EXPECT_THAT(read_file(home / ".zelvo/worker.log"), HasSubstr(" [zelvo] INFO: Worker 已停止\n"));
  // One description, from the parent; the child wrote none of its own.
  EXPECT_THAT(r.err, ::testing::StartsWith("zelvo: error: "));
  EXPECT_EQ(r.err.find("zelvo: error: ", 1), std::string::npos) << r.err;
  EXPECT_FALSE(pid_file(home.path()));
  EXPECT_FALSE(unrelated.poll()) << "the unrelated process ended";
  EXPECT_EQ(run_zelvo({"status"}, {.home = home.path()}).out.find("● 运行中"), std::string::npos);
}

}  // namespace
}  // namespace zelvo::test
