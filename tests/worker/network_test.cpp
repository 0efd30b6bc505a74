// The worker's platform client on real networks: a platform that drips its answers cannot
// hold the heartbeat, and requests go through the proxy that the environment names.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "worker_harness.h"

namespace zelvo::worker::testing {
namespace {

using test::CannedResponse;
using test::HttpStub;

TEST_F(WorkerTest, HeartbeatDrippedOneByteAtATimeTimesOutAndIsRetried) {
  write_state(R"({"node_id": 7})");
  stub_.on("GET", "/api/devices/7/status", CannedResponse::json(200, R"({"status": "online"})"));
  stub_.on("GET", "/api/tasks/pool/assigned/7", CannedResponse::json(200, R"({"tasks": []})"));
  // Each byte well inside the read limit; the whole answer would take 20 s.
  CannedResponse drip = CannedResponse::json(200, std::string(200, ' ') + "{}");
  drip.drip = 100ms;
  stub_.on("POST", "/api/devices/7/heartbeat", drip);
  Timings t = fast_timings();
  t.request_timeout = SHORT_TIMEOUT;  // so the whole exchange ends after 1 s
  ZelvoWorker w(stub_.url(), "tok", {.timings = t});

  auto begin = std::chrono::steady_clock::now();
  auto out = run(w, [&] { return logs_.count("WARNING 📡 心跳连接断开") >= 2; });
  EXPECT_TRUE(out.condition_met);
  EXPECT_FALSE(out.failure);
  // Two failed heartbeats before one answer could have been complete.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
  EXPECT_GE(count("POST", "/api/devices/7/heartbeat"), 2u);
}

TEST(ApiClientBehindProxy, RequestsGoToTheProxyInAbsoluteForm) {
  HttpStub proxy;
  proxy.on("POST", "http://platform.invalid:8000/api/devices/7/heartbeat", CannedResponse::json(200, "{}"));
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  asio::io_context io;
  ApiClient api("http://platform.invalid:8000/", "tok");
  std::exception_ptr failure;
  asio::co_spawn(io, api.post("/api/devices/7/heartbeat"), [&](std::exception_ptr e, Json) { failure = e; });
  io.run();
  ::unsetenv("http_proxy");
  EXPECT_FALSE(failure);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace zelvo::worker::testing
