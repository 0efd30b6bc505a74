// The workshop and portal commands run as the built program against the HTTP stub.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "base/files.h"
#include "base/json.h"
#include "support/e2e.h"
#include "support/http_stub.h"

namespace zelvo {
namespace {

using test::CannedResponse;
using ::testing::HasSubstr;
using ::testing::Not;

CannedResponse answer(std::string body, int status = 200) {
  return CannedResponse::json(status, std::move(body));
}

// One scripted answer and what the output must and must not hold.
struct Case {
  std::string name;
  CannedResponse response;
  std::vector<std::string> shown;
  std::vector<std::string> hidden = {};
  int exit_status = 0;
};

class Forge : public ::testing::Test {
 protected:
  void SetUp() override { write_config({{"server", stub.url()}, {"token", "tok"}}); }

  void write_config(const Json& config) { write_config_text(dump_line(config, false)); }
  void write_config_text(const std::string& text) {
    ensure_dir(home.path() / ".zelvo", 0700);
    write_file_atomic(home.path() / ".zelvo" / "config.json", text, 0600);
  }

  test::RunResult run(const std::vector<std::string>& args, int columns = 200) {
    test::RunOptions options;
    options.home = home.path();
    options.env = {{"COLUMNS", std::to_string(columns)}};
    return test::run_zelvo(args, options);
  }

  // Runs `args` once per case with the case's answer on `method` `path`.
  void run_cases(const std::string& method, const std::string& path, const std::vector<std::string>& args,
                 const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      stub.on(method, path, c.response);
      stub.clear_requests();
      auto r = run(args);
      EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
      EXPECT_EQ(stub.requests().size(), 1u);
      for (const auto& s : c.shown) EXPECT_THAT(r.out, HasSubstr(s));
      for (const auto& s : c.hidden) EXPECT_THAT(r.out, Not(HasSubstr(s)));
    }
  }

  Json body_of(const test::RecordedRequest& req) { return parse_json(req.body); }

  test::HttpStub stub;
  test::TempDir home;
};

// ---- request layer --------------------------------------------------------------------

TEST_F(Forge, EveryCommandRefusesWithoutLoginAndSendsNothing) {
  const std::vector<std::vector<std::string>> commands = {
      {"forge", "list"},        {"forge", "new", "nonsense"}, {"forge", "chat", "1", "hi"},
      {"forge", "search", "k"}, {"forge", "share", "1"},      {"forge", "summary", "1"},
      {"forge", "points"},      {"forge", "buy", "0"},        {"stats"},
      {"leaderboard"},          {"ticket", "s", "c"},         {"tickets"},
  };
  const std::vector<std::pair<std::string, Json>> configs = {
      {"no token", {{"server", stub.url()}}},
      {"empty token", {{"server", stub.url()}, {"token", ""}}},
      {"no server", {{"token", "tok"}}},
      {"null server_url", {{"server", ""}, {"server_url", nullptr}, {"token", "tok"}}},
  };
  for (const auto& [name, config] : configs) {
    write_config(config);
    for (const auto& args : commands) {
      SCOPED_TRACE(name + ": " + args.back());
      auto r = run(args);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, "❌ 未登录！请先运行 zelvo login\n");
    }
  }
  std::filesystem::remove(home.path() / ".zelvo" / "config.json");
  auto r = run({"tickets"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "❌ 未登录！请先运行 zelvo login\n");
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Forge, ServerUrlIsTakenWhenServerIsMissingOrEmpty) {
  stub.on("GET", "/api/tickets", answer("[]"));
  for (const Json& config : {Json{{"server_url", stub.url()}, {"token", "tok"}},
                             Json{{"server", ""}, {"server_url", stub.url()}, {"token", "tok"}},
                             Json{{"server", stub.url() + "//"}, {"token", "tok"}}}) {
    SCOPED_TRACE(config.dump());
    write_config(config);
    stub.clear_requests();
    auto r = run({"tickets"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].target, "/api/tickets");
  }
}

TEST_F(Forge, RequestsCarryTheTokenAndJsonHeaders) {
  stub.on("GET", "/api/tickets", answer("[]"));
  stub.on("POST", "/api/forge/conversations/7/share", answer("{}"));
  run({"tickets"});
  run({"forge", "share", "7"});
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.header("Authorization"), "Bearer tok");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(body_of(reqs[1]), Json::object());
}

TEST_F(Forge, AFailedRequestIsReportedInOneLineAndEndsWithStatusOne) {
  const std::vector<std::pair<std::string, CannedResponse>> cases = {
      {"❌ API错误: HTTP 401\n", answer("", 401)},
      {"❌ API错误: token expired\n", answer(R"({"detail": "token expired"})", 403)},
      {"❌ API错误: [1, 2]\n", answer(R"({"detail": [1, 2]})", 422)},
      {"❌ API错误: {\"error\": \"x\"}\n", answer(R"({"error": "x"})", 500)},
      {"❌ API错误: HTTP 502\n", answer("<html>bad gateway</html>", 502)},
      {"❌ API错误: HTTP 503\n", answer("Service Unavailable", 503)},
      {"❌ 请求失败: ", answer("", 204)},
      {"❌ 请求失败: ", answer("not json")},
      {"❌ 请求失败: ",
       [] {
         CannedResponse c;
         c.close_without_answer = true;
         return c;
       }()},
  };
  for (const auto& [line, response] : cases) {
    SCOPED_TRACE(line);
    stub.on("GET", "/api/tickets", response);
    auto r = run({"tickets"});
    EXPECT_EQ(r.exit_status, 1);
    // The error line is the whole output: nothing is shown for the missing answer.
    EXPECT_EQ(r.out.rfind(line, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
}

TEST_F(Forge, ServerThatCannotBeReachedOrUsed) {
  // Port 1 on the loopback refuses; the message shows the base without its slashes.
  write_config({{"server", "http://127.0.0.1:1//"}, {"token", "tok"}});
  auto r = run({"tickets"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "❌ 无法连接到服务器: http://127.0.0.1:1\n   原因: 127.0.0.1:1 拒绝连接 (Connection refused)\n");

  // A stored server that names no http:// or https:// address is refused before any request.
  for (const Json& server : {Json("127.0.0.1:1"), Json("ftp://127.0.0.1:1"), Json(5)}) {
    SCOPED_TRACE(server.dump());
    write_config({{"server", server}, {"token", "tok"}});
    r = run({"tickets"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err,
                ::testing::StartsWith("zelvo: error: " + (home.path() / ".zelvo/config.json").string() +
                                      " 已损坏: server "));
    EXPECT_THAT(r.err, HasSubstr("重新登录"));
  }
}

// Every command stops at its failed request: after the request layer's line there is no
// success, no empty-list line and no zero figure. An answer that arrives and holds nothing
// still gets the command's own output: status 0 for an empty list or figure, 1 when the
// command's result (an id, reply, link or summary) is missing.
TEST_F(Forge, EveryCommandStopsAtAFailedRequest) {
  struct Command {
    std::vector<std::string> args;
    std::string method, path;
    std::string before;       // printed before the request is made
    std::string empty_shown;  // part of the output for an empty answer
    CannedResponse empty = answer("{}");
    int empty_status = 0;
  };
  const std::vector<Command> commands = {
      {{"forge", "list"}, "GET", "/api/forge/conversations", "", "📭 暂无对话\n"},
      {{"forge", "new"},
       "POST",
       "/api/forge/conversations",
       "🚀 创建新对话...\n   场景: 🤖 🤖 AI 研究\n",
       "❌ 创建失败，服务器未返回对话ID\n",
       answer("{}"),
       1},
      {{"forge", "chat", "c1", "hi"},
       "POST",
       "/api/forge/conversations/c1/chat",
       "💬 发送消息到对话 c1...\n",
       "⚠️ 未收到回复\n原始响应: {}\n",
       answer("{}"),
       1},
      {{"forge", "search", "k"},
       "GET",
       "/api/forge/conversations/search",
       "🔍 搜索: k\n\n",
       "未找到包含 'k' 的对话\n"},
      {{"forge", "share", "c1"},
       "POST",
       "/api/forge/conversations/c1/share",
       "🔗 正在分享对话 c1...\n",
       "⚠️ 分享失败\n{}\n",
       answer("{}"),
       1},
      {{"forge", "summary", "c1"},
       "GET",
       "/api/forge/conversations/c1/summary",
       "📝 正在生成对话 c1 的总结...\n",
       "⚠️ 未能生成总结\n",
       answer("{}"),
       1},
      {{"forge", "points"}, "GET", "/api/forge/points", "", "当前积分:  0.00"},
      {{"forge", "buy", "5"},
       "POST",
       "/api/forge/points/buy",
       "💳 正在充值 5.0 积分...\n",
       "✅ 充值请求已提交\n{}\n"},
      {{"stats"}, "GET", "/api/stats/dashboard", "", "¥0.00"},
      {{"leaderboard"}, "GET", "/api/leaderboard", "", "📭 暂无排行榜数据\n", answer("[]")},
      {{"ticket", "s", "c"}, "POST", "/api/tickets", "📮 正在提交工单...\n", "✅ 工单已提交\n"},
      {{"tickets"}, "GET", "/api/tickets", "", "📭 暂无工单\n", answer("[]")},
  };
  const Json good = {{"server", stub.url()}, {"token", "tok"}};
  const Json down = {{"server", "http://127.0.0.1:1"}, {"token", "tok"}};
  for (const auto& c : commands) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));

    write_config(down);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(
        r.out,
        c.before +
            "❌ 无法连接到服务器: http://127.0.0.1:1\n   原因: 127.0.0.1:1 拒绝连接 (Connection refused)\n");

    write_config(good);
    stub.on(c.method, c.path, answer(R"({"detail": "boom"})", 500));
    r = run(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, c.before + "❌ API错误: boom\n");

    // A redirect is not followed, and its body is no answer: never a success after it.
    CannedResponse moved = answer("{}", 307);
    moved.headers = {{"Location", "https://elsewhere.example/"}};
    stub.on(c.method, c.path, moved);
    r = run(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, c.before + "❌ API错误: HTTP 307，重定向到 https://elsewhere.example/ (不跟随重定向)\n");

    stub.on(c.method, c.path, answer("<html>oops</html>"));
    r = run(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out.rfind(c.before + "❌ 请求失败: ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n', c.before.size()), r.out.size() - 1) << r.out;

    stub.on(c.method, c.path, c.empty);
    r = run(c.args);
    EXPECT_EQ(r.exit_status, c.empty_status) << r.err;
    EXPECT_EQ(r.out.rfind(c.before, 0), 0u) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.empty_shown));
  }
}

TEST_F(Forge, BrokenConfigFileEndsWithStatusOne) {
  for (const std::string text : {"not json", "[1, 2]"}) {
    write_config_text(text);
    auto r = run({"tickets"});
    EXPECT_EQ(r.exit_status, 1) << text;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_TRUE(stub.requests().empty());
}

// ---- conversations --------------------------------------------------------------------

TEST_F(Forge, List) {
  const std::string msg60(60, 'm');
  const std::string msg61(61, 'n');
  const std::vector<Case> cases = {
      {"array answer",
       answer(R"([{"id": 12, "scenario": "ai", "title": "Vision", "last_message": ")" + msg60 +
              R"(", "message_count": 5, "updated_at": "2024-05-01T10:20:30"},
                  {"conv_id": "c2", "scenario": "", "name": "Named", "last_msg": ")" +
              msg61 +
              R"(", "msg_count": 1},
                  {"id": 3, "category": "weird"},
                  {"id": 4}])"),
       {"📋 超算工坊 · 对话列表 (共 4 条)", "Vision", "🤖 AI 研究", msg60 + " ", "5", "2024-05-01T10:20 ",
        "📋 通用", "Named", std::string(60, 'n') + "…", "📋 weird", "📋 general", "对话 #4", "（空）"},
       {msg60 + "…", "2024-05-01T10:20:30", msg61}},
      {"wrapped in conversations",
       answer(R"({"conversations": [{"id": 1, "title": "One"}]})"),
       {"(共 1 条)", "One"}},
      {"empty conversations beats filled data",
       answer(R"({"conversations": [], "data": [{"id": 1}]})"),
       {"📭 暂无对话\n"},
       {"对话列表"}},
      {"empty object", answer("{}"), {"📭 暂无对话\n"}},
  };
  run_cases("GET", "/api/forge/conversations", {"forge", "list"}, cases);
}

TEST_F(Forge, NewCreatesWithTheScenarioAndNullTitle) {
  // clang-format 14 splits these strings differently on every run; they are kept as written.
  // clang-format off
  const std::vector<Case> cases = {
      {"id",
       answer(R"({"id": 77})"),
       {"🚀 创建新对话...\n   场景: 🤖 🤖 AI 研究\n\n✅ 对话已创建！\n   ID: 77\n   场景: 🤖 🤖 AI "
        "研究\n"
        "   💡 发送消息: zelvo forge chat 77 \"你的消息\"\n"}},
      {"conversation_id only", answer(R"({"conversation_id": "abc"})"), {"   ID: abc\n"}},
      {"empty id falls to conv_id", answer(R"({"id": "", "conv_id": "z9"})"), {"   ID: z9\n"}},
      {"no id",
       answer(R"({"ok": true})"),
       {"🚀 创建新对话...\n   场景: 🤖 🤖 AI 研究\n❌ "
        "创建失败，服务器未返回对话ID\n"},
       {"✅"}, 1},
  };  // clang-format on

  run_cases("POST", "/api/forge/conversations", {"forge", "new"}, cases);
  EXPECT_EQ(body_of(stub.requests()[0]), (Json{{"scenario", "ai"}, {"title", nullptr}}));

  stub.clear_requests();
  auto r = run({"forge", "new", "mechanical"});
  EXPECT_THAT(r.out, HasSubstr("   场景: ⚙️ ⚙️ 机械设计\n"));
  EXPECT_EQ(body_of(stub.requests()[0])["scenario"], "mechanical");
}

TEST_F(Forge, NewRefusesAnUnknownScenario) {
  for (const std::string word : {"AI", "sports", ""}) {
    auto r = run({"forge", "new", word});
    EXPECT_EQ(r.exit_status, 1) << word;
    EXPECT_EQ(r.out, "❌ 无效场景: '" + word +
                         "'\n   可用场景: science, ai, ecommerce, mechanical, eda, game, dev, research\n");
  }
  EXPECT_TRUE(stub.requests().empty());
}

// "." and ".." are path steps and an empty id drops one: sent, they would name another
// route. They are refused before anything is sent.
TEST_F(Forge, ChatRefusesIdsThatAreNoPathSegment) {
  for (const char* id : {".", "..", ""}) {
    SCOPED_TRACE(id);
    auto r = run({"forge", "chat", id, "hi"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, std::string("❌ 无效的对话ID: '") + id + "'\n");
  }
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Forge, Chat) {
  const std::string path = "/api/forge/conversations/a%2Fb%20c/chat";
  const std::vector<Case> cases = {
      {"reply with cost",
       answer(R"({"reply": "line one\nline [b]two[/b]", "cost": 2})"),
       {"💬 发送消息到对话 a/b c...\n", "🤖 回复 | 消耗: 2.00 积分", "line one", "line [b]two[/b]"}},
      {"cost just below one is rounded in the title",
       answer(R"({"reply": "r", "cost": 0.999})"),
       {"消耗: 1.00 积分"}},
      {"empty reply falls to response, points_cost used",
       answer(R"({"reply": "", "response": "from response", "points_cost": 2})"),
       {"from response", "消耗: 2.00 积分"}},
      {"no cost at all", answer(R"({"content": "c"})"), {"消耗: 0.00 积分"}},
      {"cost that is not a number", answer(R"({"message": "m", "cost": "free"})"), {"消耗: free 积分"}},
      {"no reply",
       answer(R"({"status": "queued", "note": "稍后"})"),
       {"⚠️ 未收到回复\n原始响应: {\"status\": \"queued\", \"note\": \"稍后\"}\n"},
       {},
       1},
  };
  run_cases("POST", path, {"forge", "chat", "a/b c", "hello", "world"}, cases);
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, path);
  EXPECT_EQ(body_of(reqs[0]), (Json{{"message", "hello world"}}));
}

// ---- search, share, summary ----------------------------------------------------------

TEST_F(Forge, Search) {
  const std::string snippet60(60, 's');
  const std::vector<Case> cases = {
      {"results",
       answer(R"({"results": [{"id": 1, "scenario": "science", "title": null, "name": "Heat",
                               "snippet": ")" +
              snippet60 + R"("},
                              {"conv_id": "x", "scenario": "nope"}]})"),
       {"🔍 搜索: a b&c#d\n\n", "🔍 搜索结果 (2条)", "🔬", "Heat", snippet60 + "…", "📋", "#x"}},
      {"array answer", answer(R"([{"id": 5, "title": "T5"}])"), {"(1条)", "T5"}},
      {"empty results beats conversations",
       answer(R"({"results": [], "conversations": [{"id": 1}]})"),
       {"未找到包含 'a b&c#d' 的对话\n"},
       {"搜索结果"}},
  };
  run_cases("GET", "/api/forge/conversations/search", {"forge", "search", "a b&c#d"}, cases);
  EXPECT_EQ(stub.requests()[0].target, "/api/forge/conversations/search?q=a%20b%26c%23d");

  stub.clear_requests();
  run({"forge", "search", "汉/?"});
  EXPECT_EQ(stub.requests()[0].target, "/api/forge/conversations/search?q=%E6%B1%89%2F%3F");
}

TEST_F(Forge, Share) {
  const std::string path = "/api/forge/conversations/a%2Fb%20c/share";
  const std::vector<Case> cases = {
      {"url",
       answer(R"({"url": "https://x/s/1"})"),
       {"🔗 正在分享对话 a/b c...\n\n✅ 已生成分享链接！\n", "🔗 分享链接", "https://x/s/1"}},
      {"empty url falls to share_url",
       answer(R"({"url": "", "share_url": "https://x/s/2"})"),
       {"https://x/s/2"}},
      {"code only", answer(R"({"share_code": "K7"})"), {stub.url() + "/forge/shared/K7"}},
      {"null code wins over share_code",
       answer(R"({"code": null, "share_code": "K7"})"),
       {"⚠️ 分享失败\n{\"code\": null, \"share_code\": \"K7\"}\n"},
       {"/forge/shared/"},
       1},
  };
  run_cases("POST", path, {"forge", "share", "a/b c"}, cases);
  EXPECT_EQ(body_of(stub.requests()[0]), Json::object());

  // A configured server with trailing slashes still gives one slash before forge.
  write_config({{"server", stub.url() + "//"}, {"token", "tok"}});
  stub.on("POST", path, answer(R"({"code": "Q1"})"));
  auto r = run({"forge", "share", "a/b c"});
  EXPECT_THAT(r.out, HasSubstr(stub.url() + "/forge/shared/Q1"));
  EXPECT_THAT(r.out, Not(HasSubstr("//forge")));
}

TEST_F(Forge, Summary) {
  const std::string path = "/api/forge/conversations/a%2Fb%20c/summary";
  const std::vector<Case> cases = {
      {"with cost",
       answer(R"({"summary": "要点 [x]", "cost": 1.5})"),
       {"📝 正在生成对话 a/b c 的总结...\n", "📝 对话总结", "要点 [x]", "消耗积分: 1.50\n"}},
      {"zero cost", answer(R"({"summary": "s", "cost": 0})"), {"📝 对话总结"}, {"消耗积分"}},
      {"no cost, content used",
       answer(R"({"summary": "", "content": "from content"})"),
       {"from content"},
       {"消耗积分"}},
      {"no summary", answer(R"({"cost": 3})"), {"⚠️ 未能生成总结\n"}, {"消耗积分"}, 1},
  };
  run_cases("GET", path, {"forge", "summary", "a/b c"}, cases);
}

// ---- points ---------------------------------------------------------------------------

TEST_F(Forge, Points) {
  const std::vector<Case> cases = {
      {"all figures",
       answer(R"({"points": 12.5, "total_used": 3, "total_earned": 15.5})"),
       {"💎 超算工坊 · 积分概览", "   💰 当前积分:  12.50", "   📊 累计消耗:  3.00", "   📈 累计获得:  15.50"}},
      {"second keys",
       answer(R"({"balance": 3, "used": 1, "earned": 2})"),
       {"当前积分:  3.00", "累计消耗:  1.00", "累计获得:  2.00"}},
  };
  run_cases("GET", "/api/forge/points", {"forge", "points"}, cases);
}

TEST_F(Forge, Buy) {
  const std::vector<Case> cases = {
      {"credited",
       answer(R"({"balance": 350})"),
       {"💳 正在充值 100.0 积分...\n\n✅ 充值成功！\n   充值: 100.0 积分\n   当前余额: 350.00 积分\n"}},
      {"points when balance is absent", answer(R"({"points": 250})"), {"当前余额: 250.00 积分"}},
      {"zero balance and a payment link",
       answer(R"({"balance": 0, "pay_url": "https://pay/1"})"),
       {"\n⏳ 请完成支付:\n", "🔗 支付链接", "https://pay/1"},
       {"充值成功"}},
      {"null balance falls through",
       answer(R"({"balance": null, "new_balance": 9})"),
       {"✅ 充值请求已提交\n{\"balance\": null, \"new_balance\": 9}\n"},
       {"充值成功"}},
  };
  run_cases("POST", "/api/forge/points/buy", {"forge", "buy", "100"}, cases);
  EXPECT_EQ(stub.requests()[0].body, R"({"amount": 100.0})");

  stub.clear_requests();
  auto r = run({"forge", "buy", "12.5"});
  EXPECT_THAT(r.out, HasSubstr("正在充值 12.5 积分"));
  EXPECT_EQ(body_of(stub.requests()[0])["amount"], 12.5);

  stub.clear_requests();
  for (const std::string amount : {"0", "-5", "-0.0", "-inf"}) {
    r = run({"forge", "buy", "--", amount});
    EXPECT_EQ(r.exit_status, 1) << amount << r.err;
    EXPECT_EQ(r.out, "❌ 充值金额必须大于0\n") << amount;
  }
  for (const std::string amount : {"inf", "nan"}) {
    r = run({"forge", "buy", amount});
    EXPECT_EQ(r.exit_status, 1) << amount << r.err;
    EXPECT_THAT(r.out, HasSubstr("❌ 充值金额无效")) << amount;
  }
  EXPECT_TRUE(stub.requests().empty());
}

// ---- dashboard, leaderboard, tickets ---------------------------------------------------

TEST_F(Forge, Stats) {
  const std::vector<Case> cases = {
      {"full",
       answer(R"({"balance": 12.345, "total_earnings": 7, "node_count": 3, "convs": 12,
                  "total_tasks": 40, "online_time": 5.25})"),
       {"\n📊 ZELVO 数据看板\n", "💰 余额", "¥12.35", "📈 总收益", "¥7.00", "🖥️ 节点", "3", "💬 对话",
        "12", "总任务数", "40", "在线时长", "5.2h"}},
      {"present zero online_time wins",
       answer(R"({"online_time": 0, "uptime_hours": 5})"),
       {"在线时长"},
       {"5.0h"}},
  };
  run_cases("GET", "/api/stats/dashboard", {"stats"}, cases);
  stub.on("GET", "/api/stats/dashboard", answer("{}"));
  auto r = run({"stats"});
  // An answer without figures: every figure is zero and both rows show a dash.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, ::testing::ContainsRegex("总任务数 +-"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("在线时长 +-"));
}

TEST_F(Forge, Leaderboard) {
  std::string twelve = "[";
  for (int i = 1; i <= 12; ++i)
    twelve += (i > 1 ? ", " : "") + std::string(R"({"username": "u)") + std::to_string(i) +
              R"(", "total_earnings": )" + std::to_string(i) + "}";
  twelve += "]";
  const std::vector<Case> cases = {
      {"twelve entries for a limit of five: the first five",
       answer(twelve),
       {"🏆 ZELVO 排行榜 Top 5", "🥇 1", "🥈 2", "🥉 3", "#4 4", "#5 5", "u5", "¥5.00"},
       {"#6 ", "u6", "Top 12"}},
      {"wrapped, unusual values",
       answer(R"({"entries": [{"total_earnings": "many", "online_hours": 2}]})"),
       {"Top 1", "用户1", "many", "2.0h"},
       {"¥many"}},
      {"empty", answer(R"({"entries": []})"), {"📭 暂无排行榜数据\n"}},
  };
  run_cases("GET", "/api/leaderboard", {"leaderboard", "-n", "5"}, cases);
  EXPECT_EQ(stub.requests()[0].target, "/api/leaderboard?limit=5");

  stub.clear_requests();
  run({"leaderboard"});
  EXPECT_EQ(stub.requests()[0].target, "/api/leaderboard?limit=20");

  // No positive limit: sent as it is, and everything received is shown.
  stub.on("GET", "/api/leaderboard", answer(twelve));
  for (const std::string limit : {"0", "-3"}) {
    SCOPED_TRACE(limit);
    stub.clear_requests();
    auto r = run({"leaderboard", "-n", limit});
    EXPECT_EQ(stub.requests()[0].target, "/api/leaderboard?limit=" + limit);
    EXPECT_THAT(r.out, HasSubstr("Top 12"));
    EXPECT_THAT(r.out, HasSubstr("#12 12"));
  }
}

// A platform that ignores the limit cannot make the table any longer.
TEST_F(Forge, LeaderboardShowsAtMostTheLimit) {
  std::string rows = "[";
  for (int i = 1; i <= 10000; ++i) rows += fmt::format(R"({}{{"username": "user{}"}})", i > 1 ? "," : "", i);
  stub.on("GET", "/api/leaderboard", answer(rows + "]"));
  auto r = run({"leaderboard", "-n", "5"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, HasSubstr("Top 5"));
  for (int i = 1; i <= 5; ++i) EXPECT_THAT(r.out, HasSubstr(fmt::format("user{} ", i)));
  EXPECT_THAT(r.out, Not(HasSubstr("user6 ")));
  size_t users = 0;
  for (size_t at = r.out.find("user"); at != std::string::npos; at = r.out.find("user", at + 1)) ++users;
  EXPECT_EQ(users, 5u) << r.out;
}

TEST_F(Forge, Ticket) {
  const std::vector<Case> cases = {
      {"ticket_id",
       answer(R"({"ticket_id": 42})"),
       {"📮 正在提交工单...\n\n✅ 工单已提交！\n   工单号: #42\n   主题: 登录[问题]\n"}},
      {"no id", answer(R"({"id": ""})"), {"📮 正在提交工单...\n✅ 工单已提交\n"}, {"工单号"}},
  };
  run_cases("POST", "/api/tickets", {"ticket", "登录[问题]", "cannot", "log", "in"}, cases);
  EXPECT_EQ(stub.requests()[0].body, R"({"subject": "登录[问题]", "content": "cannot log in"})");
}

TEST_F(Forge, Tickets) {
  const std::vector<Case> cases = {
      {"states",
       answer(R"([{"id": 1, "subject": "Disk", "status": "resolved", "created_at": "2024-05-01T10:20:30",
                   "updated_at": "2024-05-02T08:00:00"},
                  {"ticket_id": 2, "status": "mystery"},
                  {"id": 3}])"),
       {"📮 我的工单", "● resolved", "● mystery", "● open", "2024-05-01T10:20 ", "2024-05-02T08:00 "}},
      {"wrapped", answer(R"({"tickets": [{"id": 9}], "data": []})"), {"● open"}},
      {"empty", answer(R"({"tickets": []})"), {"📭 暂无工单\n"}},
  };
  run_cases("GET", "/api/tickets", {"tickets"}, cases);
}

// ---- layout -------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool framed(const std::string& line) {
  for (const char* edge : {"╭", "├", "│", "╰"})
    if (line.rfind(edge, 0) == 0) return true;
  return false;
}

// No line of a table or panel runs past the console's edge, and a table's frame stays
// whole (its lines are all equally wide, emoji sequences measured as terminals draw them,
// the program's own "🖥️" and "⚙️" among them), however narrow the console.
TEST_F(Forge, TablesAndPanelsFitTheConsole) {
  std::string board = "[";
  for (int i = 1; i <= 12; ++i)
    board += (i > 1 ? ", " : "") + std::string(R"({"username": "一位名字很长很长的用户)") +
             std::to_string(i) +
             R"(", "total_earnings": 12345.678, "node_count": 3, "conversation_count": 14,
                 "online_hours": 120.5, "score": 98.5})";
  board += "]";
  stub.on("GET", "/api/leaderboard", answer(board));
  stub.on("GET", "/api/tickets",
          answer(R"([{"id": 123456, "subject": "无法连接服务器 after the upgrade of the node software",
                      "status": "resolved", "created_at": "2024-05-01T10:20:30",
                      "updated_at": "2024-05-02T08:00:00"},
                     {"id": 2, "subject": "短", "status": "pending"}])"));
  stub.on("GET", "/api/forge/conversations",
          answer(R"([{"id": 12, "scenario": "eda", "title": "数据分析的一个很长的标题 with words",
                      "last_message": "the last message is long enough to need wrapping somewhere",
                      "message_count": 5, "updated_at": "2024-05-01T10:20:30"},
                     {"id": 13, "scenario": "mechanical", "title": "齿轮 👨‍👩‍👧 🇨🇳\tgear",
                      "last_message": "⚠️ 1️⃣ कि 가\u11a8", "message_count": 2}])"));
  stub.on("GET", "/api/forge/points", answer(R"({"points": 12.5, "used": 3, "earned": 15.5})"));
  stub.on("GET", "/api/stats/dashboard", answer(R"({"balance": 1, "total_tasks": 4})"));
  stub.on("POST", "/api/forge/conversations/1/chat",
          answer(R"({"reply": "一段很长的中文回复，里面还有 English words 和标点符号。", "cost": 2})"));
  const std::vector<std::vector<std::string>> commands = {
      {"leaderboard"},     {"tickets"}, {"forge", "list"},
      {"forge", "points"}, {"stats"},   {"forge", "chat", "1", "hi"},
  };
  for (int width : {40, 60, 80, 200}) {
    for (const auto& args : commands) {
      SCOPED_TRACE(args.back() + " at " + std::to_string(width));
      auto r = run(args, width);
      ASSERT_EQ(r.exit_status, 0) << r.err;
      int frame_width = -1;
      for (const auto& line : lines_of(r.out)) {
        EXPECT_LE(console::cell_width(line), width) << line;
        if (!framed(line)) continue;
        if (line.rfind("╭", 0) == 0) frame_width = -1;  // a table, or a row of panels, begins
        if (frame_width < 0) frame_width = console::cell_width(line);
        EXPECT_EQ(console::cell_width(line), frame_width) << line;
      }
    }
  }
}

}  // namespace
}  // namespace zelvo
