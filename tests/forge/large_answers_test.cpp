// Every command that prints platform data, given answers near the 8 MiB limit of a body,
// runs under a 256 MB address-space limit and ends as it does for a small answer.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/e2e.h"
#include "support/http_stub.h"

namespace zelvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr size_t NEAR_CAP = 8 * 1024 * 1024 - 64 * 1024;

// `item` repeated as a JSON array of about NEAR_CAP bytes.
std::string array_of(const std::string& item) {
  std::string out = "[";
  out.reserve(NEAR_CAP + item.size() + 2);
  while (out.size() + item.size() + 2 < NEAR_CAP) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  return out + "]";
}

// A text of words, wide characters and line breaks of about NEAR_CAP bytes.
std::string huge_text() {
  std::string out;
  while (out.size() < NEAR_CAP - 64) out += "lorem ipsum dolorsitametconsectetur 中文😀 a,b/c\\n";
  return out;
}

// What every list answer holds, per kind of answer.
struct Answers {
  std::string list;    // /api/leaderboard, /api/tickets, the conversations, the transactions
  std::string nodes;   // /api/my-devices: each node needs an id
  std::string object;  // the dashboard, the points, the summary
};

class LargeAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_dir(home.path() / ".zelvo", 0700);
    write_file_atomic(home.path() / ".zelvo" / "config.json",
                      "{\"server\": \"" + stub.url() + "\", \"token\": \"tok\"}", 0600);
  }

  void serve(const Answers& a) {
    for (const char* path : {"/api/leaderboard", "/api/tickets", "/api/forge/conversations",
                             "/api/forge/conversations/search", "/api/my-earnings"})
      stub.on("GET", path, test::CannedResponse::json(200, a.list));
    stub.on("GET", "/api/my-devices", test::CannedResponse::json(200, a.nodes));
    stub.on("GET", "/api/auth/me", test::CannedResponse::json(200, "{\"credit_balance\": 3}"));
    for (const char* path :
         {"/api/stats/dashboard", "/api/forge/points", "/api/forge/conversations/1/summary"})
      stub.on("GET", path, test::CannedResponse::json(200, a.object));
  }

  // Runs every printing command under the limit; only the end of its output is kept, with
  // its exit status after it.
  void run_all(int columns) {
    const std::vector<std::vector<std::string>> commands = {
        {"leaderboard", "-n", "0"},
        {"tickets"},
        {"forge", "list"},
        {"forge", "search", "k"},
        {"earnings"},
        {"stats"},
        {"forge", "points"},
        {"forge", "summary", "1"},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
      std::vector<std::string> args = {
          "-c", "ulimit -v 262144 || exit 99; { \"$0\" \"$@\" 2>&1; echo \"exit=$?\"; } | tail -c 600",
          ZELVO_BIN};
      args.insert(args.end(), command.begin(), command.end());
      test::RunOptions options;
      options.home = home.path();
      options.env = {{"COLUMNS", std::to_string(columns)}};
      options.program = "/bin/sh";
      options.timeout = std::chrono::minutes(5);
      auto r = test::run_program(args, options);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_status, 0) << r.out;
      EXPECT_THAT(r.out, HasSubstr("exit=0\n")) << r.out;
      EXPECT_THAT(r.out, Not(HasSubstr("❌"))) << r.out;
      EXPECT_THAT(r.out, Not(HasSubstr("bad_alloc"))) << r.out;
    }
  }

  test::HttpStub stub;
  test::TempDir home;
};

TEST_F(LargeAnswers, ManySmallRows) {
  const std::string row =
      R"({"id":7,"username":"bob","total_earnings":1.5,"node_count":2,"online_hours":4,"score":9,)"
      R"("subject":"s","status":"open","created_at":"2024-01-01T10:00","scenario":"science","title":"t",)"
      R"("last_message":"m","message_count":3,"gpu_name":"g","type":"earning","amount":1,"description":"d"})";
  serve({array_of(row), array_of(row), R"({"points": 1, "summary": "s"})"});
  run_all(80);
}

TEST_F(LargeAnswers, ManyEmptyObjects) {
  // A summary answer without its summary is a failure of its own (exit 1), not a size case.
  serve({array_of("{}"), array_of(R"({"id":1})"), R"({"summary": "s"})"});
  run_all(200);
}

TEST_F(LargeAnswers, OneHugeCell) {
  const std::string text = huge_text();
  auto one = [&](const std::string& member) { return "[{\"id\":1,\"" + member + "\":\"" + text + "\"}]"; };
  serve({"[]", "[]", "{}"});
  // In each answer the member that its command shows uncut holds the whole text.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"/api/leaderboard", one("score")},
      {"/api/tickets", one("status")},
      {"/api/forge/conversations", one("scenario")},
      {"/api/forge/conversations/search", "[{\"id\":\"" + text + "\"}]"},
      {"/api/my-devices", one("gpu_name")},
      {"/api/my-earnings", one("type")},
      {"/api/stats/dashboard", "{\"node_count\":\"" + text + "\"}"},
      {"/api/forge/points", "{\"points\":\"" + text + "\"}"},
      {"/api/forge/conversations/1/summary", "{\"summary\":\"" + text + "\"}"},
  };
  for (const auto& [path, body] : answers) stub.on("GET", path, test::CannedResponse::json(200, body));
  run_all(40);
}

}  // namespace
}  // namespace zelvo
