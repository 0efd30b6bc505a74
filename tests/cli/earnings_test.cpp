// The earnings report, run as the built program against the HTTP stub.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "support/e2e.h"
#include "support/http_stub.h"

namespace zelvo {
namespace {

using test::CannedResponse;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

CannedResponse answer(const Json& body, int status = 200) {
  return CannedResponse::json(status, dump_line(body, false));
}

CannedResponse raw(int status, std::string body) {
  CannedResponse r = CannedResponse::json(status, std::move(body));
  r.content_type = "text/plain";
  return r;
}

// The line of the output that holds `needle`, or "" when there is none.
std::string line_with(const std::string& out, const std::string& needle) {
  size_t at = out.find(needle);
  if (at == std::string::npos) return "";
  size_t begin = out.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return out.substr(begin, out.find('\n', at) - begin);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

class Earnings : public ::testing::Test {
 protected:
  void SetUp() override {
    write_config({{"server", stub.url()}, {"token", "tok"}, {"username", "alice"}});
    stub.on("GET", "/api/my-devices", answer(Json::array()));
    stub.on("GET", "/api/auth/me", answer({{"credit_balance", 0}}));
    stub.on("GET", "/api/my-earnings", answer(Json::array()));
  }

  void write_config(const Json& config) { write_config_text(dump_line(config, false)); }
  void write_config_text(const std::string& text) {
    ensure_dir(home.path() / ".zelvo", 0700);
    write_file_atomic(home.path() / ".zelvo" / "config.json", text, 0600);
  }

  test::RunResult run() {
    return test::run_zelvo({"earnings"}, {.home = home.path(), .env = {{"COLUMNS", "200"}}});
  }

  test::HttpStub stub;
  test::TempDir home;
};

TEST_F(Earnings, ShowsNodesSumsAndTheFirstTenTransactions) {
  stub.on("GET", "/api/my-devices",
          answer(Json::array({
              {{"id", 1},
               {"gpu_name", "RTX 4090"},
               {"status", "online"},
               {"hourly_rate", 2.5},
               {"total_earnings", 12.34567},
               {"online_seconds", 3725}},
              {{"id", "n-2"}, {"status", "running"}, {"total_earnings", nullptr}, {"online_seconds", 59}},
              {{"id", 3}, {"online_seconds", nullptr}, {"total_earnings", 0.5}, {"hourly_rate", nullptr}},
              {{"id", "[bold]4"}, {"online_seconds", 7199.9}},
          })));
  stub.on("GET", "/api/auth/me", answer({{"username", "alice"}, {"credit_balance", 100.5}}));
  Json txs = Json::array();
  txs.push_back({{"created_at", "2026-01-02T03:04:05.123456"},
                 {"type", "earning"},
                 {"amount", 0.5},
                 {"description", repeat("算", 40)}});
  txs.push_back({{"type", "withdraw"}, {"amount", -3}, {"created_at", nullptr}, {"description", ""}});
  for (int i = 3; i <= 15; ++i) txs.push_back({{"description", "tx-" + std::to_string(i)}});
  stub.on("GET", "/api/my-earnings", answer(txs));

  auto r = run();
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const char* order[] = {"/api/my-devices", "/api/auth/me", "/api/my-earnings"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].target, order[i]);
    EXPECT_EQ(reqs[i].header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[i].body, "");
  }

  EXPECT_THAT(r.out, HasSubstr(" ⚡  Z E L V O   C L I   v2.0.0"));
  EXPECT_THAT(line_with(r.out, "节点"), AllOf(HasSubstr("GPU"), HasSubstr("状态"), HasSubstr("时薪(¥)"),
                                              HasSubstr("总收益(¥)"), HasSubstr("在线时长")));
  EXPECT_LT(r.out.find("💰 收益概览"), r.out.find("节点"));
  EXPECT_THAT(line_with(r.out, "RTX 4090"), AllOf(HasSubstr("1 "), HasSubstr("online"), HasSubstr("2.50"),
                                                  HasSubstr("12.3457"), HasSubstr("1h2m")));
  EXPECT_THAT(line_with(r.out, "n-2"), AllOf(HasSubstr(" - "), HasSubstr("running"), HasSubstr("0.00"),
                                             HasSubstr("0.0000"), HasSubstr("0h0m")));
  // A null rate is a node not online long enough to have one.
  EXPECT_THAT(line_with(r.out, "unknown"), AllOf(HasSubstr(" — "), HasSubstr("0.5000"), HasSubstr("0h0m")));
  EXPECT_THAT(line_with(r.out, "[bold]4"), HasSubstr("1h59m"));  // values are never markup
  EXPECT_THAT(r.out, HasSubstr("\n\n📊 账户余额: ¥100.5000\n📊 节点总收益: ¥12.8457\n"));

  // Transactions come after the sums: the first ten, cut to 19 and 30 characters.
  EXPECT_LT(r.out.find("节点总收益"), r.out.find("📋 最近交易记录"));
  EXPECT_THAT(line_with(r.out, "时间"), AllOf(HasSubstr("类型"), HasSubstr("金额(¥)"), HasSubstr("说明")));
  const std::string thirty = repeat("算", 30);
  EXPECT_THAT(line_with(r.out, "2026-01-02T03:04:05"),
              AllOf(Not(HasSubstr(".123456")), HasSubstr("earning"), HasSubstr("0.5000"),
                    HasSubstr(thirty + " "), Not(HasSubstr(thirty + "算"))));
  EXPECT_THAT(line_with(r.out, "withdraw"), AllOf(HasSubstr("-3.0000"), HasSubstr(" - ")));
  EXPECT_THAT(line_with(r.out, "tx-3"), AllOf(HasSubstr(" - "), HasSubstr("0.0000")));
  EXPECT_THAT(r.out, HasSubstr("tx-10 "));
  EXPECT_THAT(r.out, Not(HasSubstr("tx-11")));
}

TEST_F(Earnings, NotLoggedInSendsNothing) {
  for (const Json& config : {Json::object(), Json{{"server", stub.url()}, {"token", ""}},
                             Json{{"server", stub.url()}, {"token", nullptr}}}) {
    SCOPED_TRACE(dump_line(config, false));
    write_config(config);
    auto r = run();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "❌ 未登录！请先运行 zelvo login\n");
  }
  std::filesystem::remove(home.path() / ".zelvo" / "config.json");
  auto r = run();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "❌ 未登录！请先运行 zelvo login\n");
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Earnings, DamagedConfigurationIsUnhandled) {
  write_config_text("{\"token\": ");
  auto r = run();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, AllOf(HasSubstr("config.json"), HasSubstr("已损坏: 不是有效的 JSON")));
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Earnings, NodeRequestRefused) {
  stub.on("GET", "/api/my-devices", raw(401, "{\"detail\": \"[red]expired\"}"));
  auto r = run();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "获取节点信息失败: {\"detail\": \"[red]expired\"}\n");  // no logo either
  EXPECT_EQ(stub.requests().size(), 1u);
}

// A balance that cannot be read is said so, not shown as zero, and the report goes on to
// the end before it ends with status 1. The transaction list stays silent when it fails.
TEST_F(Earnings, UnreadableBalanceIsSaidAndEndsWithStatusOne) {
  stub.on("GET", "/api/auth/me", raw(500, "<html>oops</html>"));
  stub.on("GET", "/api/my-earnings", answer(Json::array({{{"type", "earning"}, {"description", "tx-1"}}})));
  auto r = run();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.out, HasSubstr("在线时长"));  // the node table with its header
  EXPECT_THAT(r.out,
              HasSubstr("\n\n⚠️ 无法读取账户余额 (HTTP 500)\n📊 节点总收益: ¥0.0000\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("账户余额: ¥")));
  EXPECT_THAT(r.out, HasSubstr("tx-1"));  // the rest of the report is still shown
  EXPECT_EQ(stub.requests().size(), 3u);

  stub.on("GET", "/api/auth/me", answer({{"credit_balance", 1}}));
  stub.on("GET", "/api/my-earnings", raw(503, "<html>busy</html>"));
  r = run();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, EndsWith("\n\n📊 账户余额: ¥1.0000\n📊 节点总收益: ¥0.0000\n"));
}

TEST_F(Earnings, EmptyTransactionListShowsNoTable) {
  stub.on("GET", "/api/auth/me", answer({{"credit_balance", -2.25}}));
  auto r = run();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, EndsWith("\n\n📊 账户余额: ¥-2.2500\n📊 节点总收益: ¥0.0000\n"));
}

// Answers of the wrong shape end in the error message and a trace of where the report was.
TEST_F(Earnings, WrongShapesEndInAnErrorWithATrace) {
  struct Case {
    std::string name;
    std::string path;
    CannedResponse response;
    std::vector<std::string> trace;
    bool sums_shown;
  } cases[] = {
      {"nodes in an object",
       "/api/my-devices",
       answer({{"items", Json::array()}}),
       {"生成节点表格", "不是 JSON 数组"},
       false},
      {"node list not JSON",
       "/api/my-devices",
       raw(200, "<html/>"),
       {"将 /api/my-devices 的应答读作 JSON", "parse error"},
       false},
      {"node without id",
       "/api/my-devices",
       answer(Json::array({{{"id", 1}}, {{"gpu_name", "x"}}})),
       {"读取 /api/my-devices 的第 2 个节点", "缺少成员 'id'"},
       false},
      {"earnings as text",
       "/api/my-devices",
       answer(Json::array({{{"id", 1}, {"total_earnings", "12.5"}}})),
       {"读取 /api/my-devices 的第 1 个节点", "成员 'total_earnings' 不是数字: \"12.5\""},
       false},
      {"node that is a number",
       "/api/my-devices",
       answer(Json::array({7})),
       {"读取 /api/my-devices 的第 1 个节点", "不是 JSON 对象"},
       false},
      {"user in an array",
       "/api/auth/me",
       answer(Json::array()),
       {"从 /api/auth/me 读取用户", "不是 JSON 对象"},
       false},
      {"balance as text",
       "/api/auth/me",
       answer({{"credit_balance", "lots"}}),
       {"成员 'credit_balance' 不是数字"},
       false},
      {"transactions in an object",
       "/api/my-earnings",
       answer({{"items", Json::array({1})}}),
       {"生成交易表格", "不是 JSON 数组"},
       true},
      {"amount as text",
       "/api/my-earnings",
       answer(Json::array({{{"type", "earning"}, {"amount", "1"}}})),
       {"读取 /api/my-earnings 的第 1 条交易", "成员 'amount' 不是数字"},
       true},
      {"dropped connection",
       "/api/my-earnings",
       [] {
         CannedResponse r;
         r.close_without_answer = true;
         return r;
       }(),
       {"请求 GET " + stub.url() + "/api/my-earnings", "zelvo::http::"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    stub.on("GET", c.path, c.response);
    auto r = run();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "");
    size_t error_at = r.out.find("❌ 错误: ");
    ASSERT_NE(error_at, std::string::npos) << r.out;
    std::string trace = r.out.substr(error_at);
    EXPECT_THAT(trace, HasSubstr("in cmd_earnings"));
    for (const auto& t : c.trace) EXPECT_THAT(trace, HasSubstr(t));
    EXPECT_EQ(r.out.find("节点总收益") < error_at, c.sums_shown);
  }
}

TEST_F(Earnings, UnreachableServer) {
  write_config({{"server", "http://127.0.0.1:1"}, {"token", "tok"}});
  auto r = run();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "❌ 无法连接服务器: http://127.0.0.1:1\n   原因: 127.0.0.1:1 拒绝连接 (Connection refused)\n");
}

TEST_F(Earnings, AfterLogoutTheUserIsNotLoggedIn) {
  ASSERT_EQ(test::run_zelvo({"logout"}, {.home = home.path()}).exit_status, 0);
  auto r = run();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "❌ 未登录！请先运行 zelvo login\n");
}

}  // namespace
}  // namespace zelvo
