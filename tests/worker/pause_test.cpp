// The user's pause: no poll for tasks while it holds, heartbeats all the while, polls again
// after a resume or when it runs out, and one log line at each change.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "store/pause.h"
#include "worker/worker_harness.h"

namespace zelvo::worker::testing {
namespace {

using test::CannedResponse;

CannedResponse answer(const Json& body) {
  return CannedResponse::json(200, body.dump());
}

class PauseTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    write_state(R"({"node_id": 7})");
    stub_.on("GET", "/api/devices/7/status", answer({{"status", "online"}}));
    stub_.on("POST", "/api/devices/7/heartbeat", answer(Json::object()));
    stub_.on("GET", "/api/tasks/pool/assigned/7", answer({{"tasks", Json::array()}}));
  }
  size_t polls() const { return count("GET", "/api/tasks/pool/assigned/7"); }
  size_t beats() const { return count("POST", "/api/devices/7/heartbeat"); }
};

// A pause stored before the start holds from the first poll on; a reload after `resume`
// (the file gone) ends it, and the status file follows both.
TEST_F(PauseTest, HoldsBackUntilResumedWhileHeartbeatsGoOn) {
  store::save_pause({.since = wall_seconds(), .until = std::nullopt});
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  std::optional<store::WorkerActivity> while_paused, after;
  enum { Paused, Resumed } phase = Paused;
  size_t polls_at_resume = 0;
  auto out = run(w, [&] {
    if (phase == Paused) {
      if (beats() < 4) return false;
      while_paused = store::load_activity();
      EXPECT_EQ(polls(), 0u) << "polled while paused";
      store::remove_pause();
      w.reload_settings();
      polls_at_resume = polls();
      phase = Resumed;
      return false;
    }
    if (polls() < polls_at_resume + 2) return false;
    after = store::load_activity();
    return true;
  });
  EXPECT_TRUE(out.condition_met);
  ASSERT_TRUE(while_paused && after);
  EXPECT_TRUE(while_paused->paused);
  EXPECT_EQ(while_paused->paused_until, std::nullopt);
  EXPECT_TRUE(while_paused->holding_back());
  EXPECT_FALSE(after->paused);
  EXPECT_TRUE(after->reloaded.has_value()) << "the reload was not recorded";
  EXPECT_THAT(
      logs_.starting("INFO ⏸"),
      ::testing::ElementsAre("INFO ⏸  已手动暂停接收新任务 (运行 zelvo resume 恢复)"));
  EXPECT_THAT(logs_.starting("INFO ▶"), ::testing::ElementsAre("INFO ▶  已手动恢复接收新任务"));
}

// A pause that runs out ends by itself: one line, polls again, the stored wish removed.
TEST_F(PauseTest, ExpiredPauseEndsByItself) {
  const double now = wall_seconds();
  const store::PauseWish wish{.since = now, .until = now + 0.3};
  store::save_pause(wish);
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  size_t polls_seen = 0;
  auto out = run(w, [&] {
    if (wall_seconds() < now + 0.25) {
      polls_seen = polls();
      return false;
    }
    return polls() >= 2;
  });
  EXPECT_TRUE(out.condition_met);
  EXPECT_EQ(polls_seen, 0u) << "polled before the pause ran out";
  EXPECT_FALSE(std::filesystem::exists(store::PAUSE_FILE.path()));
  EXPECT_EQ(logs_.count("INFO ⏸  已手动暂停接收新任务 (至 "), 1u);
  EXPECT_THAT(logs_.starting("INFO ▶"), ::testing::ElementsAre("INFO ▶  暂停已到期，恢复接收新任务"));
}

}  // namespace
}  // namespace zelvo::worker::testing
