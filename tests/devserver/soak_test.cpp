// The real worker against a dev server that injects faults into a fifth of its answers,
// for three minutes: it must stay up, its state file must parse whenever it is read, it
// must stop cleanly on SIGTERM, and its count of completed tasks must be the platform's.
// Slow by design; ctest labels it soak: leave it out with ctest -LE soak.
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "devserver/devserver_process.h"
#include "support/e2e.h"

namespace zelvo::test {
namespace {

using namespace std::chrono_literals;

constexpr auto SOAK = 180s;
// The worker's loops end at their next wake-up, which may be behind a reconnect backoff
// and a request that runs into its time-out.
constexpr auto WIND_DOWN_LIMIT = 110s;

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Checks one reading of the state file; returns its task count, or -1 when it is unusable.
int64_t checked_state(const std::string& text) {
  auto state = try_parse_json(text);
  if (!state || !state->is_object()) {
    ADD_FAILURE() << "the state file does not parse as a JSON object: [" << text << "]";
    return -1;
  }
  const Json* node = member(*state, "node_id");
  const Json* started = member(*state, "started_at");
  const Json* tasks = member(*state, "tasks_completed");
  const Json* earned = member(*state, "total_earned");
  bool ok = node && node->is_number_integer() && started && started->is_string() && tasks &&
            tasks->is_number_integer() && earned && earned->is_number() && earned->get<double>() >= 0;
  if (!ok) {
    ADD_FAILURE() << "the state file lacks a member or has one of the wrong type: " << text;
    return -1;
  }
  return tasks->get<int64_t>();
}

// The worker's WARNING and ERROR lines: what the faults did to it.
std::vector<std::string> trouble_lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.find("WARNING") != std::string::npos || line.find("ERROR") != std::string::npos)
      lines.push_back(line);
  return lines;
}

TEST(Soak, WorkerSurvivesChaos) {
  TempDir dir;
  const std::string db = (dir / "platform.db").string();
  TempDir home;
  const auto state_path = home / ".zelvo" / "state.json";
  const std::string log = (home / "worker.log").string();

  int64_t final_tasks = -1;
  {
    // A delayed answer is held past the worker's 30 s time-out, then dropped.
    DevServer server({"--db", db, "--user", "alice:wonder-land", "--chaos", "0.2", "--seed", "7",
                      "--chaos-delay", "35", "--task-interval", "1"});
    ASSERT_FALSE(server.url().empty());

    // Faults hit the login too; each attempt is one request, so a few tries suffice.
    RunOptions opts;
    opts.home = home.path();
    bool logged_in = false;
    for (int attempt = 0; attempt < 8 && !logged_in; ++attempt) {
      auto r = run_zelvo({"login", "-s", server.url(), "-u", "alice", "-p", "wonder-land"}, opts);
      logged_in = r.exit_status == 0;
    }
    ASSERT_TRUE(logged_in) << "no login got through the injected faults";

    // A worker that cannot register its node gives up with status 1 by design; under
    // faults that may happen, so it is started again. Once its node is registered (the
    // state file exists) it must run until told to stop. A test that ends early kills it.
    std::optional<Child> worker;
    int startup_failures = 0;
    int status = 0;
    for (;;) {
      // The shipped intervals: three minutes of faults at the pace a user's worker keeps.
      worker = start_worker(home.path().string(), log, ZELVO_BIN);
      bool exited = false;
      for (int i = 0; i < 600 && !exists(state_path); ++i) {
        if (auto ended = worker->poll()) {
          status = *ended;
          exited = true;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      if (!exited) break;
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
          << "the worker ended with " << describe(status) << " while registering:\n"
          << read_file(log);
      ASSERT_LT(++startup_failures, 5) << read_file(log);
    }
    ASSERT_TRUE(exists(state_path)) << "the worker registered no node in a minute:\n" << read_file(log);

    // Every reading of the state file is whole (it is replaced by a rename), and the count
    // never goes back.
    int64_t last_tasks = 0;
    size_t readings = 0;
    const auto soak_end = std::chrono::steady_clock::now() + SOAK;
    while (std::chrono::steady_clock::now() < soak_end) {
      if (auto ended = worker->poll())
        FAIL() << "the worker ended during the soak with " << describe(*ended) << ":\n" << read_file(log);
      if (auto text = read_file_if_exists(state_path)) {
        ++readings;
        int64_t tasks = checked_state(*text);
        ASSERT_GE(tasks, last_tasks) << "the task count went back";
        last_tasks = tasks;
      } else {
        FAIL() << "the state file disappeared";
      }
      std::this_thread::sleep_for(200ms);
    }

    worker->signal(SIGTERM);
    auto ended = worker->wait_for(WIND_DOWN_LIMIT);
    if (!ended) {
      FAIL() << "the worker did not stop within " << WIND_DOWN_LIMIT.count() << " s of SIGTERM:\n"
             << read_file(log);
    }
    status = *ended;
    const std::string output = read_file(log);
    ASSERT_TRUE(WIFEXITED(status)) << describe(status) << "\n" << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;

    final_tasks = checked_state(read_file(state_path));
    EXPECT_GE(final_tasks, last_tasks);
    EXPECT_GT(final_tasks, 0) << "no task was completed in the whole soak:\n" << output;
    auto trouble = trouble_lines(output);
    size_t warnings = 0;
    for (const auto& line : trouble) warnings += line.find("WARNING") != std::string::npos;
    std::cout << "[ soak     ] " << final_tasks << " tasks completed, " << warnings << " WARNING lines, "
              << startup_failures << " failed start(s), " << readings << " state readings\n";
    for (const auto& line : trouble) std::cout << "[ soak     ]   " << line << "\n";
    std::cout << std::flush;
    EXPECT_TRUE(server.stop());
  }

  // The platform's count, read back from the same database by a server without faults.
  // A faulted request is answered before any side effect, so a completion either counted
  // on both sides or on neither.
  DevServer plain({"--db", db, "--task-interval", "0"});
  auto token = login(plain.url(), "alice", "wonder-land");
  auto devices = api(plain.url(), "GET", "/api/my-devices", token).body;
  ASSERT_TRUE(devices.is_array()) << devices.dump();
  int64_t counted = 0;
  for (const auto& d : devices) counted += d.value("tasks_completed", int64_t{0});
  EXPECT_EQ(counted, final_tasks) << devices.dump(2);
}

}  // namespace
}  // namespace zelvo::test
