// Tables of the real commands on narrow terminals: text columns give room first, so a
// number or an amount is never split while another column can give a cell, and from 60
// columns no state or scenario either. (Seven columns at 40 leave 18 cells for content,
// so the leaderboard's figures are short.)
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/e2e.h"
#include "support/http_stub.h"

namespace zelvo {
namespace {

struct Case {
  std::vector<std::string> command;
  std::vector<std::string> numbers;  // whole on some line at every width
  std::vector<std::string> words;    // whole on some line from 60 columns
};

TEST(NarrowTables, NumbersAndStatesStayWhole) {
  test::HttpStub stub;
  test::TempDir home;
  ensure_dir(home.path() / ".zelvo", 0700);
  write_file_atomic(home.path() / ".zelvo" / "config.json",
                    "{\"server\": \"" + stub.url() + "\", \"token\": \"tok\"}", 0600);
  auto json = [](std::string body) { return test::CannedResponse::json(200, std::move(body)); };
  stub.on("GET", "/api/leaderboard",
          json(R"([{"username": "alice-with-a-long-name", "total_earnings": 0.77, "node_count": 12,
                    "conversation_count": 34, "online_hours": 2, "score": 9},
                   {"username": "bob", "total_earnings": 1.5, "node_count": 3, "online_hours": 0.25},
                   {"username": "carol carol carol", "total_earnings": 3, "score": 7}])"));
  stub.on("GET", "/api/tickets",
          json(R"([{"id": 1, "subject": "the worker stops after an hour of computing", "status": "resolved",
                    "created_at": "2024-05-01T10:00:00", "updated_at": "2024-05-02T11:00:00"},
                   {"id": 22, "subject": "充值没有到账，请帮忙查看一下", "status": "pending"}])"));
  stub.on("GET", "/api/forge/conversations",
          json(R"([{"id": 5, "scenario": "ecommerce", "title": "quarterly sales data with many columns",
                    "last_message": "the median of the second column is 42", "message_count": 1234,
                    "updated_at": "2024-05-01T10:00:00"},
                   {"id": 6, "scenario": "science", "title": "蛋白质折叠模拟", "message_count": 7}])"));
  stub.on("GET", "/api/my-devices",
          json(R"([{"id": "node-7f3a", "gpu_name": "NVIDIA GeForce RTX 4090", "status": "online",
                    "hourly_rate": 1.5, "total_earnings": 0.0191, "online_seconds": 3725},
                   {"id": 8, "gpu_name": "-", "status": "offline", "hourly_rate": 12.25,
                    "total_earnings": 1234.5678, "online_seconds": 59}])"));
  stub.on("GET", "/api/auth/me", json(R"({"credit_balance": 3})"));
  stub.on("GET", "/api/my-earnings",
          json(R"([{"created_at": "2024-05-01T10:00:00.123", "type": "earning", "amount": 0.77,
                    "description": "task 123 completed on node-7f3a"}])"));

  const std::vector<Case> cases = {
      {{"leaderboard"}, {"¥0.77", "¥1.50", "¥3.00", "12", "34", "2.0h", "0.2h"}, {}},
      {{"tickets"}, {}, {"● resolved", "● pending"}},
      {{"forge", "list"}, {"1234"}, {"🛒 电商运营", "🔬 科学计算"}},
      {{"earnings"},
       {"1.50", "12.25", "0.0191", "1234.5678", "1h2m", "0h0m", "0.7700"},
       {"online", "offline", "earning"}},
  };
  for (const auto& c : cases) {
    for (int width : {40, 60, 80}) {
      SCOPED_TRACE(c.command[0] + " at " + std::to_string(width));
      test::RunOptions options;
      options.home = home.path();
      options.env = {{"COLUMNS", std::to_string(width)}};
      auto r = test::run_zelvo(c.command, options);
      ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
      std::vector<std::string> whole = c.numbers;
      if (width >= 60) whole.insert(whole.end(), c.words.begin(), c.words.end());
      for (const auto& value : whole)
        EXPECT_NE(r.out.find(value), std::string::npos) << value << "\n" << r.out;
    }
  }
}

}  // namespace
}  // namespace zelvo
