// The low CPU priority, the idle rule, and how the poll loop follows the settings.
#include "worker/background.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "worker_harness.h"

namespace zelvo::worker::testing {
namespace {

using test::CannedResponse;
using ::testing::HasSubstr;

CannedResponse answer(int status, const Json& body) {
  return CannedResponse::json(status, body.dump());
}

int thread_nice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

TEST(CpuPriority, LowersOnlyTheCallingThread) {
  const int before = thread_nice();
  int inside = -100, answered = -100;
  std::thread([&] {
    answered = lower_cpu_priority();
    inside = thread_nice();
  }).join();
  EXPECT_EQ(answered, 19);
  EXPECT_EQ(inside, 19);
  EXPECT_EQ(thread_nice(), before);
}

// Fake /proc/stat and /proc/self/stat whose counters a test moves on.
class FakeProc {
 public:
  FakeProc() { write(); }
  // Advances the machine's busy and idle ticks and this process's own ticks.
  void add(double busy, double idle, double own) {
    busy_ += busy;
    idle_ += idle;
    own_ += own;
    write();
  }
  std::filesystem::path stat() const { return dir_ / "stat"; }
  std::filesystem::path self() const { return dir_ / "self_stat"; }
  IdleRule rule(IdleRule::Clock::duration window = std::chrono::minutes(1)) const {
    return IdleRule(stat(), self(), window);
  }

 private:
  void write() {
    // user nice system idle iowait irq softirq steal guest guest_nice; the guest times are
    // part of user already and must not count twice.
    std::ofstream(stat()) << "cpu  " << busy_ * 0.75 << " 0 " << busy_ * 0.25 << " " << idle_ * 0.5 << " "
                          << idle_ * 0.5 << " 0 0 0 " << busy_ * 0.5 << " 0\n"
                          << "cpu0 1 2 3 4 5 6 7 8 0 0\nintr 12345\n";
    // A command name with blanks and parentheses of its own.
    std::ofstream(self()) << "4242 (zelvo (w) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 " << own_ * 0.75 << " "
                          << own_ * 0.25 << " 0 0 39 19 2 0 1000 0 0\n";
  }
  test::TempDir dir_;
  double busy_ = 1000, idle_ = 5000, own_ = 10;
};

TEST(IdleRule, MeasuresOtherProcessesOverTheWindow) {
  using namespace std::chrono_literals;
  FakeProc proc;
  IdleRule rule = proc.rule();
  const IdleRule::Clock::time_point t0{};
  struct Step {
    const char* name;
    std::chrono::seconds at;
    double busy, idle, own;        // ticks added before the sample
    std::optional<double> expect;  // percent used by others
  } steps[] = {
      {"one sample says nothing", 0s, 0, 0, 0, std::nullopt},
      {"busy machine", 10s, 150, 50, 0, 75.0},
      {"the worker's own time is not counted", 20s, 150, 50, 140, (300.0 - 140) / 400 * 100},
      {"all of it the worker's own", 30s, 200, 0, 200, (500.0 - 340) / 600 * 100},
      {"the window still starts at 0", 61s, 0, 620, 0, 160.0 / 1220 * 100},
      {"samples older than a minute drop out", 95s, 0, 680, 0, 0.0},
      {"nothing new: the same window", 96s, 0, 0, 0, 0.0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    proc.add(s.busy, s.idle, s.own);
    std::optional<double> got = rule.others_busy_percent(t0 + s.at);
    ASSERT_EQ(got.has_value(), s.expect.has_value());
    if (got) {
      EXPECT_NEAR(*got, *s.expect, 1e-9);
    }
  }
}

TEST(IdleRule, UnreadableOrRestartedCountersSayNothing) {
  FakeProc proc;
  const IdleRule::Clock::time_point t0{};
  IdleRule missing(proc.stat().parent_path() / "nothing", proc.self());
  EXPECT_FALSE(missing.others_busy_percent(t0));
  EXPECT_FALSE(missing.others_busy_percent(t0 + std::chrono::seconds(5)));

  IdleRule rule = proc.rule();
  rule.others_busy_percent(t0);
  std::ofstream(proc.stat()) << "cpu  1 0 0 1 0 0 0 0 0 0\n";  // smaller than before
  EXPECT_FALSE(rule.others_busy_percent(t0 + std::chrono::seconds(5)));
  std::ofstream(proc.stat()) << "cpu  51 0 0 51 0 0 0 0 0 0\n";
  EXPECT_NEAR(*rule.others_busy_percent(t0 + std::chrono::seconds(10)), 50.0, 1e-9);
}

// With run_when_idle the poll loop asks for no tasks while the machine is busy, and says
// so once; the heartbeat goes on. It says once again when it resumes.
TEST_F(WorkerTest, HoldsBackWhileTheMachineIsBusy) {
  write_state(R"({"node_id": 7})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
  stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, {{"tasks", Json::array()}}));
  FakeProc proc;
  Options options{.timings = fast_timings(), .idle_rule = proc.rule(std::chrono::milliseconds(100))};
  options.settings.run_when_idle = true;
  options.settings.busy_cpu_percent = 50;
  ZelvoWorker w(stub_.url(), "tok", std::move(options));

  const std::string held =
      "INFO ⏸  本机繁忙 (其他程序占用 CPU 90% > 50%)，暂停接收新任务";
  enum { Busy, Held, Idle } phase = Busy;
  int ticks = 0;
  size_t polls_when_held = 0, beats_when_held = 0;
  auto out = run(w, [&] {
    if (phase == Busy) {
      proc.add(90, 10, 0);
      if (logs_.has(held)) {
        phase = Held;
        polls_when_held = count("GET", "/api/tasks/pool/assigned/7");
        beats_when_held = count("POST", "/api/devices/7/heartbeat");
      }
    } else if (phase == Held) {
      proc.add(90, 10, 0);
      // Long enough for several polls and heartbeats.
      if (++ticks == 40) {
        EXPECT_EQ(count("GET", "/api/tasks/pool/assigned/7"), polls_when_held);
        EXPECT_GT(count("POST", "/api/devices/7/heartbeat"), beats_when_held);
        phase = Idle;
        ticks = 0;
      }
    } else {
      proc.add(50, 50, 50);  // half busy, all of it the worker itself
      return count("GET", "/api/tasks/pool/assigned/7") >= polls_when_held + 3;
    }
    return false;
  });
  EXPECT_TRUE(out.condition_met);
  EXPECT_FALSE(out.failure);
  EXPECT_EQ(logs_.count("INFO ⏸"), 1u);
  auto resumed = logs_.starting("INFO ▶");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_THAT(resumed[0], HasSubstr("本机空闲"));
  EXPECT_THAT(resumed[0], HasSubstr("恢复接收新任务"));
}

TEST(ActiveHours, ReadsHoursAndWrapsPastMidnight) {
  for (const char* bad : {"", "22:00", "22:00-07:30 ", "7:30-22:00", "24:00-07:00", "22:60-07:00",
                          "22:00–07:30", "22:00-22:00", "aa:bb-cc:dd", "22.00-07.30"})
    EXPECT_FALSE(store::parse_active_hours(bad)) << bad;

  struct Case {
    const char* hours;
    const char* time;
    bool inside;
  };
  const Case cases[] = {
      {"09:00-17:00", "09:00", true},  {"09:00-17:00", "16:59", true},  {"09:00-17:00", "17:00", false},
      {"09:00-17:00", "08:59", false}, {"22:00-07:30", "22:00", true},  {"22:00-07:30", "23:59", true},
      {"22:00-07:30", "00:00", true},  {"22:00-07:30", "07:29", true},  {"22:00-07:30", "07:30", false},
      {"22:00-07:30", "12:00", false}, {"22:00-07:30", "21:59", false}, {"00:00-23:59", "23:59", false},
  };
  for (const auto& c : cases) {
    auto hours = store::parse_active_hours(c.hours);
    ASSERT_TRUE(hours) << c.hours;
    const int minute = std::stoi(std::string(c.time, 2)) * 60 + std::stoi(std::string(c.time + 3, 2));
    EXPECT_EQ(hours->contains(minute), c.inside) << c.hours << " at " << c.time;
  }
}

// A fake /sys/class/power_supply: name -> {file -> content}.
void power_tree(const std::filesystem::path& root,
                const std::map<std::string, std::map<std::string, std::string>>& supplies) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  for (const auto& [name, files] : supplies) {
    std::filesystem::create_directories(root / name);
    for (const auto& [file, content] : files) std::ofstream(root / name / file) << content << "\n";
  }
}

TEST(Battery, OnlyWhenEveryReportingSupplyIsOnBattery) {
  test::TempDir dir;
  const auto root = dir.path() / "power_supply";
  struct Case {
    const char* name;
    std::map<std::string, std::map<std::string, std::string>> supplies;
    bool on_battery;
  };
  const Case cases[] = {
      {"no supplies (a desktop)", {}, false},
      {"mains online",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Full"}}}},
       false},
      {"unplugged",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
       true},
      {"battery only, discharging", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, true},
      {"battery only, charging", {{"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}}, false},
      {"USB-C power online",
       {{"ucsi", {{"type", "USB"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
       false},
      {"supplies that report nothing", {{"hid", {{"type", "Battery"}}}, {"AC", {{"type", "Mains"}}}}, false},
  };
  for (const auto& c : cases) {
    power_tree(root, c.supplies);
    EXPECT_EQ(on_battery(root), c.on_battery) << c.name;
  }
  EXPECT_FALSE(on_battery(dir.path() / "missing"));
}

// The battery and hours rules hold back new tasks like the busy rule, one line per change.
TEST_F(WorkerTest, HoldsBackOnBatteryAndOutsideTheActiveHours) {
  write_state(R"({"node_id": 7})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
  stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, {{"tasks", Json::array()}}));
  const auto root = home_.path() / "power_supply";
  power_tree(root, {{"AC", {{"type", "Mains"}, {"online", "0"}}}});
  int minute = 23 * 60;  // inside the hours
  Options options{
      .timings = fast_timings(), .power_supply_root = root, .minute_of_day = [&] { return minute; }};
  options.settings.run_on_battery = false;
  options.settings.active_hours = store::parse_active_hours("22:00-07:30");
  ZelvoWorker w(stub_.url(), "tok", std::move(options));

  // What the activity file says at each change, for status.
  std::vector<std::string> recorded;
  auto record = [&] {
    auto a = store::load_activity();
    recorded.push_back(!a ? "none"
                          : fmt::format("pid {} battery {} hours {}", a->pid == ::getpid() ? "own" : "other",
                                        a->on_battery, a->outside_hours.value_or("-")));
  };
  enum { Battery, Plugged, Outside, Inside } phase = Battery;
  size_t polls = 0;
  auto out = run(w, [&] {
    const size_t now = count("GET", "/api/tasks/pool/assigned/7");
    switch (phase) {
      case Battery:
        if (!logs_.has("INFO ⏸  本机使用电池供电 (run_on_battery: false)，暂停接收新任务"))
          return false;
        record();
        power_tree(root, {{"AC", {{"type", "Mains"}, {"online", "1"}}}});
        phase = Plugged;
        return false;
      case Plugged:
        if (now < 2) return false;
        record();
        minute = 12 * 60;
        polls = now;
        phase = Outside;
        return false;
      case Outside:
        if (!logs_.has("INFO ⏸  不在运行时段内 (active_hours: 22:00-07:30)，暂停接收新任务"))
          return false;
        record();
        polls = now;
        minute = 7 * 60 + 29;
        phase = Inside;
        return false;
      case Inside:
        if (now < polls + 2) return false;
        record();
        return true;
    }
    return false;
  });
  EXPECT_TRUE(out.condition_met);
  EXPECT_THAT(recorded, ::testing::ElementsAre(
                            "pid own battery true hours -", "pid own battery false hours -",
                            "pid own battery false hours 22:00-07:30", "pid own battery false hours -"));
  EXPECT_FALSE(std::filesystem::exists(store::ACTIVITY_FILE.path())) << "the record outlived the worker";
  EXPECT_THAT(logs_.starting("INFO ⏸"),
              ::testing::ElementsAre(
                  "INFO ⏸  本机使用电池供电 (run_on_battery: false)，暂停接收新任务",
                  "INFO ⏸  不在运行时段内 (active_hours: 22:00-07:30)，暂停接收新任务"));
  EXPECT_THAT(logs_.starting("INFO ▶"),
              ::testing::ElementsAre("INFO ▶  本机已接通电源 (run_on_battery: false)，不再因电池暂停",
                                     "INFO ▶  进入运行时段 (active_hours: 22:00-07:30)，不再因时段暂停"));
}

// The poll loop starts no more handlers than max_parallel_tasks, and the log shows that limit.
TEST_F(WorkerTest, PollFollowsTheParallelLimit) {
  for (int limit : {1, 2}) {
    SCOPED_TRACE(limit);
    test::HttpStub stub;
    LogCapture logs;
    write_state(R"({"node_id": 7})");
    stub.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
    stub.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
    Json four = {{"tasks", Json::array({{{"id", 1}}, {{"id", 2}}, {{"id", 3}}, {{"id", 4}}})}};
    stub.on("GET", "/api/tasks/pool/assigned/7", answer(200, four));
    for (int id = 1; id <= 4; ++id) {
      CannedResponse slow = answer(200, {{"id", id}, {"type", "benchmark"}});
      slow.delay = std::chrono::seconds(2);
      stub.on("GET", "/api/tasks/" + std::to_string(id), slow);
    }
    Options options{.timings = fast_timings()};
    // The handlers in hand are cancelled at the stop rather than waited for.
    options.timings.stop_grace = std::chrono::milliseconds(0);
    options.settings.max_parallel_tasks = limit;
    ZelvoWorker w(stub.url(), "tok", std::move(options));
    auto out = run(w, [&] { return stub.requests("GET", "/api/tasks/pool/assigned/7").size() >= 3; });
    EXPECT_TRUE(out.condition_met);

    auto received = logs.starting("INFO 📦");
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[0], "INFO 📦 收到 4 个推送任务！(已并行 0/" + std::to_string(limit) + ")");
    EXPECT_EQ(received[1], "INFO 📦 收到 4 个推送任务！(已并行 " + std::to_string(limit) + "/" +
                               std::to_string(limit) + ")");
    EXPECT_EQ(logs.count("INFO 🔧"), static_cast<size_t>(limit));
    EXPECT_EQ(stub.requests("GET", "/api/tasks/" + std::to_string(limit + 1)).size(), 0u);
  }
}

}  // namespace
}  // namespace zelvo::worker::testing
