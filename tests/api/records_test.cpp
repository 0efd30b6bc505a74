// The one rule for reading answers, and the records answers are read into.
#include <string>

#include <gtest/gtest.h>

#include "api/answer.h"
#include "api/client.h"
#include "api/earnings.h"
#include "api/records.h"
#include "api/workshop.h"

namespace zelvo::api {
namespace {

using Kind = Reading::Kind;

// The callers' rules differ only where the table says so; every other case reads alike.
TEST(ReadAnswer, EachCallerByItsRule) {
  struct Expect {
    Kind kind;
    std::string text;  // empty: not compared (a parser's own words)
  };
  struct Case {
    const char* name;
    int status;
    std::string body;
    Expect worker, command, report, login;
  };
  const std::string redirect = "HTTP 302，重定向 (不跟随重定向)";
  const Case cases[] = {
      {"answer",
       200,
       R"({"a":1})",
       {Kind::answered, R"({"a":1})"},
       {Kind::answered, R"({"a":1})"},
       {Kind::answered, R"({"a":1})"},
       {Kind::answered, R"({"a":1})"}},
      {"other success",
       201,
       "{}",
       {Kind::answered, "{}"},
       {Kind::answered, "{}"},
       {Kind::refused, "{}"},
       {Kind::refused, "未知错误"}},
      {"redirect",
       302,
       "moved",
       {Kind::refused, redirect},
       {Kind::refused, redirect},
       {Kind::refused, "moved"},
       {Kind::unreadable, ""}},
      {"detail",
       404,
       R"({"detail":"gone"})",
       {Kind::refused, "gone"},
       {Kind::refused, "gone"},
       {Kind::refused, R"({"detail":"gone"})"},
       {Kind::refused, "gone"}},
      {"no detail",
       401,
       R"({"x":1})",
       {Kind::refused, "HTTP 401"},
       {Kind::refused, R"({"x":1})"},
       {Kind::refused, R"({"x":1})"},
       {Kind::refused, "未知错误"}},
      {"gateway page",
       502,
       "<html>",
       {Kind::unreadable, ""},
       {Kind::refused, "HTTP 502"},
       {Kind::refused, "<html>"},
       {Kind::unreadable, ""}},
      {"empty error",
       400,
       "",
       {Kind::unreadable, ""},
       {Kind::refused, "HTTP 400"},
       {Kind::refused, ""},
       {Kind::unreadable, ""}},
      {"error list",
       500,
       "[1]",
       {Kind::malformed, "错误应答 (HTTP 500) 不是 JSON 对象"},
       {Kind::malformed, "HTTP 500 的错误应答不是 JSON 对象"},
       {Kind::refused, "[1]"},
       {Kind::malformed, "登录的应答 (HTTP 500) 不是 JSON 对象"}},
      {"answer that is no object",
       200,
       "[1]",
       {Kind::answered, "[1]"},
       {Kind::answered, "[1]"},
       {Kind::answered, "[1]"},
       {Kind::malformed, "登录的应答 (HTTP 200) 不是 JSON 对象"}},
  };
  for (const auto& c : cases) {
    const std::pair<const AnswerRule*, const Expect*> rules[] = {{&WORKER_ANSWERS, &c.worker},
                                                                 {&COMMAND_ANSWERS, &c.command},
                                                                 {&REPORT_ANSWERS, &c.report},
                                                                 {&LOGIN_ANSWERS, &c.login}};
    for (size_t r = 0; r < std::size(rules); ++r) {
      SCOPED_TRACE(std::string(c.name) + " / rule " + std::to_string(r));
      const auto& [rule, expect] = rules[r];
      const Reading got = read_answer(http::Response{c.status, {}, c.body}, *rule);
      EXPECT_EQ(got.kind, expect->kind);
      EXPECT_EQ(got.status, c.status);
      if (!expect->text.empty() || expect->kind == Kind::answered || expect->kind == Kind::refused) {
        EXPECT_EQ(got.text, expect->text);
      }
    }
  }
}

TEST(TaskRecord, DefaultsAndKind) {
  // A task that names no type runs as inference, and says it named none.
  const Task bare = Task::read(Json::object());
  EXPECT_FALSE(bare.type);
  EXPECT_EQ(kind_of(bare), TaskKind::inference);
  EXPECT_TRUE(bare.id.is_null());
  EXPECT_EQ(bare.model, "");
  EXPECT_EQ(bare.prompt, "");
  EXPECT_FALSE(bare.node_id);
  EXPECT_EQ(bare.status, "");
  EXPECT_TRUE(bare.paid.is_null());

  const std::pair<Json, TaskKind> kinds[] = {{"inference", TaskKind::inference},
                                             {"chat", TaskKind::inference},
                                             {"compute", TaskKind::compute},
                                             {"benchmark", TaskKind::benchmark},
                                             {"render", TaskKind::other},
                                             {nullptr, TaskKind::other},
                                             {3, TaskKind::other}};
  for (const auto& [type, kind] : kinds) EXPECT_EQ(kind_of(Task::read({{"type", type}})), kind) << type;

  // What it paid when that is a number, else what it was to pay.
  EXPECT_EQ(Task::read({{"earnings", 2}, {"reward", 5}}).paid, 2);
  EXPECT_EQ(Task::read({{"earnings", "2"}, {"reward", 5}}).paid, 5);
  EXPECT_EQ(Task::read({{"node_id", nullptr}}).node_id, Json(nullptr));
}

TEST(Records, CompletionRegistrationNode) {
  EXPECT_EQ(dump_line(Completion{.actual_cost = 0.5, .result = "r", .duration_seconds = 2}.to_json(), false),
            R"({"actual_cost": 0.5, "result": "r", "duration_seconds": 2.0})");

  const Registration ok = Registration::read({{"node_id", 7}, {"fingerprint", "f"}});
  EXPECT_EQ(ok.node_id.text(), "7");
  EXPECT_EQ(ok.verify_code, "");
  EXPECT_EQ(ok.fingerprint, "f");
  for (const Json& bad : {Json::object(), Json{{"node_id", 0}}, Json{{"node_id", ".."}}})
    EXPECT_THROW(Registration::read(bad), MalformedResponseError) << bad;

  const NodeRecord none = NodeRecord::read(Json::object());
  EXPECT_EQ(none.status, "unknown");
  EXPECT_TRUE(none.id.is_null() && none.name.is_null() && none.gpu_name.is_null());
  const NodeRecord node = NodeRecord::read({{"id", 7}, {"name", "n7"}, {"status", "online"}, {"x", 1}});
  EXPECT_EQ(node.id, 7);
  EXPECT_EQ(node.name, "n7");
  EXPECT_EQ(node.whole["x"], 1);
}

TEST(Records, WorkshopAliases) {
  const Json c = {{"conv_id", 4}, {"name", ""}, {"title", nullptr}, {"last_msg", "hi"}};
  const Conversation conv = Conversation::read(c);
  EXPECT_EQ(conv.id, 4);
  EXPECT_EQ(conv.scenario, "general");
  EXPECT_TRUE(conv.title.is_null());
  EXPECT_EQ(conv.last_message, "hi");
  EXPECT_EQ(conv.message_count, "?");

  const Json e = {{"user", "u"}, {"points", 9}, {"uptime", 3}};
  const Ranking rank = Ranking::read(e);
  ASSERT_TRUE(rank.user);
  EXPECT_EQ(*rank.user, "u");
  EXPECT_EQ(rank.earnings, 9);
  EXPECT_EQ(rank.online_hours, 3);
  EXPECT_EQ(rank.score, "");

  EXPECT_EQ(ChatReply::read({{"reply", ""}, {"content", "c"}, {"credit_cost", 2}}).cost, 2);
  EXPECT_EQ(Purchase::read({{"new_balance", 5}}).balance, 5);
  EXPECT_EQ(Dashboard::read({{"uptime_hours", 1.5}}).online_hours, 1.5);
}

TEST(Records, EarningsRows) {
  const Json bare = {{"id", 1}, {"hourly_rate", nullptr}, {"status", nullptr}};
  const EarnedNode node = EarnedNode::read(bare);
  EXPECT_EQ(node.gpu_name, "-");
  EXPECT_EQ(node.status, "unknown");
  EXPECT_FALSE(node.hourly_rate);  // no rate yet, which is no rate of 0
  const Json rate_missing = {{"id", 1}};
  EXPECT_EQ(EarnedNode::read(rate_missing).hourly_rate, 0.0);

  // What the report names when a row cannot be shown; with several bad figures, the
  // first the row shows.
  const std::pair<Json, std::string> bad[] = {
      {7, "节点不是 JSON 对象，而是 number"},
      {{{"gpu_name", "x"}}, "节点缺少成员 'id'"},
      {{{"id", 1}, {"online_seconds", "1"}, {"hourly_rate", true}, {"total_earnings", "2"}},
       "成员 'total_earnings' 不是数字: \"2\""},
      {{{"id", 1}, {"online_seconds", "1"}, {"hourly_rate", true}}, "成员 'hourly_rate' 不是数字: true"},
  };
  for (const auto& [entry, why] : bad) {
    try {
      (void)EarnedNode::read(entry);
      ADD_FAILURE() << entry;
    } catch (const JsonError& e) {
      EXPECT_EQ(e.what(), why);
    }
  }

  const Json tx = {{"created_at", ""}, {"description", 0}, {"amount", nullptr}};
  const Transaction row = Transaction::read(tx);
  EXPECT_EQ(row.created_at, "");
  EXPECT_EQ(row.type, "-");
  EXPECT_EQ(row.description, "-");
  EXPECT_EQ(row.amount, 0);

  // The balance is looked at only when shown.
  const Account account = Account::read({{"credit_balance", "lots"}});
  EXPECT_THROW((void)account.balance(), JsonError);
  EXPECT_THROW(Account::read(Json::array()), JsonError);
  EXPECT_EQ(Account::read(Json::object()).balance(), 0);
}

}  // namespace
}  // namespace zelvo::api
