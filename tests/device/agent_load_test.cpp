// The agent under many clients at once: slow ones, more than it serves at a time, and
// pages asking for the report again and again.
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_client.h"
#include "base/json.h"
#include "device/agent.h"
#include "fake_tools.h"

namespace zelvo::device {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* HEALTH = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr const char* DETECT = "GET /detect HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// A request head that is never finished.
constexpr const char* UNFINISHED = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a";

// Whether the server has neither answered nor closed the connection yet.
bool still_waiting(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Opens `n` connections that each send the start of a request and then nothing.
std::vector<int> slow_clients(int port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) send_all(fd, UNFINISHED);
    fds.push_back(fd);
  }
  return fds;
}

void close_all(const std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

class AgentLoad : public ::testing::Test {
 protected:
  // The GPU tool writes a line to `runs` each time it runs, after `delay` seconds. PATH
  // holds the fake tools alone, so the pause is taken by its full name.
  void with_gpu_tool(const std::string& delay) {
    tools_.script("nvidia-smi", "echo run >> '" + runs_file().string() + "'\n/bin/sleep " + delay +
                                    "\nprintf 'RTX 9000, 8192, 8.6\\n'\n");
  }
  std::filesystem::path runs_file() const { return tools_.dir() / "runs"; }
  int runs() const {
    std::ifstream f(runs_file());
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
  void SetUp() override {
    with_gpu_tool("0");
    server_ = start_agent_service(0, {}, PROBE_REUSE);
    port_ = server_->port();
  }

  // Shorter than the agent's own, so that a test can outwait it.
  static constexpr std::chrono::milliseconds PROBE_REUSE{2000};

  test::FakeTools tools_;
  std::unique_ptr<AgentServer> server_;
  int port_ = 0;
};

TEST_F(AgentLoad, SlowClientsDoNotHoldUpOthers) {
  std::vector<int> slow = slow_clients(port_, 20);
  ASSERT_THAT(slow, ::testing::Each(::testing::Ge(0)));
  // One at a time, each would wait for every slow head's deadline before it.
  EXPECT_THAT(exchange(port_, HEALTH), StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(exchange(port_, DETECT), StartsWith("HTTP/1.0 200 OK\r\n"));
  for (int fd : slow)
    EXPECT_TRUE(still_waiting(fd)) << "a slow client was let go before the others were served";
  // Their deadline then lets them go, without a byte.
  for (int fd : slow) EXPECT_EQ(read_all(fd), "");
  close_all(slow);
}

TEST_F(AgentLoad, WhenEveryConnectionIsTakenTheLongestWaitingMakesRoom) {
  std::vector<int> silent = slow_clients(port_, AGENT_MAX_CONNECTIONS);
  ASSERT_THAT(silent, ::testing::Each(::testing::Ge(0)));
  EXPECT_THAT(exchange(port_, HEALTH), StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_EQ(read_all(silent.front()), "");  // dropped for room
  EXPECT_TRUE(still_waiting(silent.back()));
  close_all(silent);
}

TEST_F(AgentLoad, OneProbeServesTheReportsOfAFewSeconds) {
  with_gpu_tool("0.5");
  // Reports asked for while the probe runs wait for that one probe, and the service goes
  // on answering meanwhile.
  std::vector<int> pending;
  for (int i = 0; i < 8; ++i) {
    pending.push_back(connect_to(port_));
    send_all(pending.back(), DETECT);
  }
  EXPECT_THAT(exchange(port_, HEALTH), StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_TRUE(still_waiting(pending.back()));
  std::vector<std::string> timestamps;
  for (int fd : pending) {
    Response r = parse_response(read_all(fd));
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_THAT(r.body, HasSubstr("RTX 9000"));
  }
  close_all(pending);
  EXPECT_EQ(runs(), 1);

  // Later requests take the same probe, each stamped with its own time.
  std::string first = parse_json(parse_response(exchange(port_, DETECT)).body)["timestamp"];
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string second = parse_json(parse_response(exchange(port_, DETECT)).body)["timestamp"];
  EXPECT_LT(first, second);
  EXPECT_EQ(runs(), 1);

  // Once it is older than the reuse time the machine is probed again.
  std::this_thread::sleep_for(PROBE_REUSE + std::chrono::milliseconds(500));
  EXPECT_THAT(exchange(port_, DETECT), StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_EQ(runs(), 2);
}

TEST_F(AgentLoad, ShutdownFinishesTheReportBeingMadeAndDropsWaitingClients) {
  with_gpu_tool("1");
  int silent = connect_to(port_);
  send_all(silent, UNFINISHED);
  int report = connect_to(port_);
  send_all(report, DETECT);
  for (int i = 0; i < 200 && runs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(runs(), 1);  // the probe runs
  server_->shutdown();
  EXPECT_FALSE(server_->serving());
  EXPECT_EQ(parse_response(read_all(report)).status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(read_all(silent), "");
  ::close(report);
  ::close(silent);
}

}  // namespace
}  // namespace zelvo::device
