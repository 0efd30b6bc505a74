// A node's presence, online time and hourly rate on the platform, driven directly on a
// clock of the test's own: minutes pass without waiting.
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "devserver/db.h"
#include "devserver/platform.h"

namespace zelvo::devserver {
namespace {

class Presence : public ::testing::Test {
 protected:
  Presence() : platform_(db_, options(), 1) {
    platform_.add_user("alice", "wonder-land");
    token_ = call("POST", "/api/auth/login", {{"username", "alice"}, {"password", "wonder-land"}})["token"];
    Json reg = call("POST", "/api/devices/register", {{"gpu_name", "G"}, {"cpu_cores", 4}, {"ram_gb", 8}});
    node_ = "/api/devices/" + text_form(reg["node_id"]);
    call("POST", node_ + "/verify", {{"code", reg["verify_code"]}});
  }

  Options options() {
    Options o;
    o.clock = [this] { return now_; };
    o.task_mix = {{"compute", 1}};
    return o;
  }

  Json call(const std::string& method, const std::string& target, const Json& body = Json::object()) {
    Reply r = platform_.handle(
        Request{method, target, token_.empty() ? "" : "Bearer " + token_, body.dump(), "127.0.0.1"});
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return parse_json(r.body);
  }

  Json node() { return call("GET", "/api/my-devices")[0]; }
  void poll() { call("GET", "/api/tasks/pool/assigned/" + text_form(node()["id"])); }
  // Polls every 3 s for `seconds`, as a worker does between its heartbeats.
  void poll_for(double seconds) {
    for (double end = now_ + seconds; now_ < end;) {
      now_ += 3;
      poll();
    }
  }

  double now_ = wall_seconds();
  Db db_{":memory:"};
  Platform platform_;
  std::string token_;
  std::string node_;
};

TEST_F(Presence, ANodeThatOnlyPollsStaysOnlineAndCountsItsTime) {
  poll_for(120);
  Json n = node();
  EXPECT_EQ(n["presence"], "online");
  EXPECT_EQ(n["status"], "online");
  EXPECT_NEAR(n["online_seconds"].get<double>(), 120, 3);
  // The dashboard's online time is the same counter, in hours.
  EXPECT_NEAR(call("GET", "/api/stats/dashboard")["online_time"].get<double>() * 3600,
              n["online_seconds"].get<double>(), 1);
}

TEST_F(Presence, LateAfterTwoHeartbeatIntervalsOfflineAfterTheTimeout) {
  poll();
  struct Case {
    double silent;
    const char* presence;
    const char* status;
  } cases[] = {
      {60, "online", "online"},     {60.5, "late", "online"},    {90, "late", "online"},
      {90.5, "offline", "offline"}, {600, "offline", "offline"},
  };
  double seen = now_;
  for (const auto& c : cases) {
    now_ = seen + c.silent;
    Json n = node();  // the owner's look does not count as the node's sign of life
    EXPECT_EQ(n["presence"], c.presence) << c.silent;
    EXPECT_EQ(n["status"], c.status) << c.silent;
    EXPECT_NEAR(n["heartbeat_age"].get<double>(), c.silent, 0.1);
  }
  // A heartbeat or a status request brings it back.
  for (std::string method : {"heartbeat", "status"}) {
    now_ += 600;
    call(method == "heartbeat" ? "POST" : "GET", node_ + "/" + method,
         method == "heartbeat" ? Json{{"gpu_load", 0}, {"cpu_load", 1}} : Json::object());
    EXPECT_EQ(node()["presence"], "online") << method;
  }
}

TEST_F(Presence, OnlineTimeSkipsSilencesLongerThanTheTimeout) {
  poll_for(60);
  double before = node()["online_seconds"];
  now_ += 3600;  // away for an hour
  poll();
  EXPECT_DOUBLE_EQ(node()["online_seconds"].get<double>(), before);
  poll_for(30);
  EXPECT_NEAR(node()["online_seconds"].get<double>(), before + 30, 3);
}

TEST_F(Presence, HourlyRateIsEarningsOverTimeOnlineInTheLastDay) {
  // No rate before ten minutes online, also with a task done.
  ASSERT_EQ(platform_.generate_tasks(), 1);
  int64_t node_id = node()["id"];
  Json tasks = call("GET", "/api/tasks/pool/assigned/" + std::to_string(node_id))["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  std::string task = "/api/tasks/" + text_form(tasks[0]["id"]);
  call("POST", task + "/accept", {{"node_id", node_id}});
  call("POST", task + "/complete", {{"actual_cost", 0.0002}, {"duration_seconds", 1}});
  double earned = node()["total_earnings"];
  ASSERT_GT(earned, 0);
  poll_for(540);
  EXPECT_TRUE(node()["hourly_rate"].is_null());

  // Half an hour online, with an hour away in between that does not count.
  poll_for(660);
  now_ += 3600;
  poll_for(600);
  double online = node()["online_seconds"];
  EXPECT_NEAR(online, 1800, 10);
  EXPECT_NEAR(node()["hourly_rate"].get<double>(), earned / (online / 3600), 1e-4);

  // A day later the earnings and the time online before it have left the window.
  now_ += 86400;
  poll_for(900);
  EXPECT_DOUBLE_EQ(node()["hourly_rate"].get<double>(), 0.0);
}

}  // namespace
}  // namespace zelvo::devserver
