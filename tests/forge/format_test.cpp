// The rules that turn answer values into cells, links and colours.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forge/portal.h"

namespace zelvo::forge {
namespace {

std::vector<std::string> plain(const std::vector<console::Text>& row) {
  std::vector<std::string> out;
  for (const auto& cell : row) out.push_back(cell.plain());
  return out;
}

std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

std::string styles(const console::Text& t) {
  std::string s;
  for (const auto& span : t.spans())
    if (!span.text.empty()) s += fmt::format("[{}]", span.style.name());
  return s;
}

TEST(Cuts, ListAndSearchMarkTheirCutsDifferently) {
  struct Case {
    size_t length;
    std::string list, search;
  };
  // CJK characters count as one each: the cut is by code point, not by byte or cell.
  for (const std::string unit : {"a", "汉"}) {
    const Case cases[] = {
        {59, repeat(unit, 59), repeat(unit, 59)},
        {60, repeat(unit, 60), repeat(unit, 60) + "…"},
        {61, repeat(unit, 60) + "…", repeat(unit, 60) + "…"},
        {0, "", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(unit + " x " + std::to_string(c.length));
      EXPECT_EQ(cut_last_message(repeat(unit, c.length)), c.list);
      EXPECT_EQ(cut_snippet(repeat(unit, c.length)), c.search);
    }
  }
}

TEST(Figures, NumbersAreFormattedAndOtherValuesShownAsText) {
  struct Case {
    Json value;
    int decimals;
    std::string expected;
  };
  const Case cases[] = {
      {1.5, 2, "¥1.50"},
      {3, 2, "¥3.00"},
      {0.999, 2, "¥1.00"},
      {2, 1, "¥2.0"},
      {"12.5", 2, "12.5"},
      {nullptr, 2, "None"},
      {"N/A", 1, "N/A"},
      // No account holds more than ±1e15: a larger figure would only squeeze its table.
      {1e15, 0, "¥1000000000000000"},
      {-1e15, 0, "¥-1000000000000000"},
      {1e308, 2, "—"},
      {-1.5e15, 2, "—"},
      {Json(1000000000000001LL), 2, "—"},
      {std::numeric_limits<double>::infinity(), 2, "—"},
  };
  for (const auto& c : cases) EXPECT_EQ(figure(c.value, c.decimals, "¥"), c.expected) << c.value;
  EXPECT_EQ(figure(2, 1, "", "h"), "2.0h");
  EXPECT_EQ(figure("soon", 1, "", "h"), "soon");
}

TEST(Figures, CostBelowOneIsGreenAndOneOrMoreYellow) {
  EXPECT_EQ(chat_border_style(0.999), "green");
  EXPECT_EQ(chat_border_style(0), "green");
  EXPECT_EQ(chat_border_style(1), "yellow");
  EXPECT_EQ(chat_border_style(1.0), "yellow");
  EXPECT_EQ(chat_border_style(2), "yellow");
  // Not a number, so not below 1.
  EXPECT_EQ(chat_border_style("0.5"), "yellow");
  EXPECT_EQ(chat_border_style(nullptr), "yellow");
}

TEST(ConversationRow, FallbacksAndCuts) {
  struct Case {
    const char* name;
    Json entry;
    std::vector<std::string> cells;
  };
  const std::string title40 = repeat("题", 40);
  const std::string msg61 = repeat("m", 61);
  const Case cases[] = {
      {"full entry",
       {{"id", 7},
        {"scenario", "science"},
        {"title", "Fluid"},
        {"last_message", "hi"},
        {"message_count", 4},
        {"updated_at", "2024-05-01T10:20:30.123"}},
       {"7", "🔬 科学计算", "Fluid", "hi", "4", "2024-05-01T10:20"}},
      {"no members at all", Json::object(), {"?", "📋 general", "对话 #?", "（空）", "?", ""}},
      {"second keys",
       {{"conv_id", "c9"},
        {"category", "mechanical"},
        {"name", "Gear"},
        {"last_msg", "yo"},
        {"msg_count", 2},
        {"updated", "2024-01-02"}},
       {"c9", "⚙️ 机械设计", "Gear", "yo", "2", "2024-01-02"}},
      {"empty scenario, empty title, name used",
       {{"id", 3}, {"scenario", ""}, {"category", "ai"}, {"title", ""}, {"name", "N"}},
       {"3", "📋 通用", "N", "（空）", "?", ""}},
      {"null scenario is the general label",
       {{"id", 3}, {"scenario", nullptr}},
       {"3", "📋 通用", "对话 #3", "（空）", "?", ""}},
      {"unknown scenario, case matters",
       {{"id", 3}, {"scenario", "AI"}},
       {"3", "📋 AI", "对话 #3", "（空）", "?", ""}},
      {"long title and message",
       {{"id", 1}, {"title", title40}, {"last_message", msg61}},
       {"1", "📋 general", repeat("题", 36), repeat("m", 60) + "…", "?", ""}},
      {"present null id and count show their text form",
       {{"id", nullptr}, {"conv_id", 5}, {"message_count", nullptr}, {"msg_count", 3}},
       {"None", "📋 general", "对话 #None", "（空）", "None", ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plain(conversation_row(api::Conversation::read(c.entry))), c.cells) << c.name;

  const Json empty = Json::object();
  auto empty_message = conversation_row(api::Conversation::read(empty))[3];
  EXPECT_EQ(styles(empty_message), "[dim]");
  // A message from the service is never read for style tags.
  const Json tagged_entry = {{"last_message", "[red]x[/]"}};
  auto tagged = conversation_row(api::Conversation::read(tagged_entry))[3];
  EXPECT_EQ(tagged.plain(), "[red]x[/]");
  EXPECT_EQ(styles(tagged), "[]");
}

TEST(SearchRow, FallbacksAndCuts) {
  struct Case {
    const char* name;
    Json result;
    std::vector<std::string> cells;
  };
  const Case cases[] = {
      {"full result",
       {{"id", 1}, {"scenario", "science"}, {"title", "T"}, {"snippet", "s"}},
       {"1", "🔬", "T", "s"}},
      {"nothing", Json::object(), {"?", "📋", "#?", ""}},
      {"null title falls to name",
       {{"id", 2}, {"title", nullptr}, {"name", "Nm"}, {"last_message", "lm"}},
       {"2", "📋", "Nm", "lm"}},
      {"null title and no name", {{"id", 2}, {"title", nullptr}}, {"2", "📋", "#2", ""}},
      {"empty title stays empty", {{"id", 2}, {"title", ""}, {"name", "Nm"}}, {"2", "📋", "", ""}},
      {"empty and unknown scenarios",
       {{"conv_id", "x"}, {"scenario", ""}, {"category", "science"}},
       {"x", "📋", "#x", ""}},
      {"category used when scenario missing", {{"conv_id", "x"}, {"category", "game"}}, {"x", "🎮", "#x", ""}},
      {"title of 30 shows 24, snippet of 60 gets the mark",
       {{"id", 3}, {"title", repeat("t", 30)}, {"snippet", repeat("s", 60)}},
       {"3", "📋", repeat("t", 24), repeat("s", 60) + "…"}},
      {"empty snippet falls to last message",
       {{"id", 3}, {"snippet", ""}, {"last_message", "lm"}},
       {"3", "📋", "#3", "lm"}},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(search_row(api::SearchHit::read(c.result))), c.cells) << c.name;
}

TEST(LeaderboardRow, RanksAndFallbacks) {
  struct Case {
    size_t position;
    Json entry;
    std::vector<std::string> cells;
  };
  const Case cases[] = {
      {1,
       {{"username", "ann"},
        {"total_earnings", 12.345},
        {"node_count", 3},
        {"conversation_count", 9},
        {"online_hours", 2},
        {"score", 99}},
       {"🥇 1", "ann", "¥12.35", "3", "9", "2.0h", "99"}},
      {2, {{"user", "bob"}}, {"🥈 2", "bob", "¥0.00", "0", "0", "0.0h", ""}},
      {3, {{"name", "cy"}, {"earnings", 1}}, {"🥉 3", "cy", "¥1.00", "0", "0", "0.0h", ""}},
      {4,
       {{"username", "dee"}, {"nodes", 2}, {"convs", 5}, {"uptime", 1.25}, {"rating", "A"}},
       {"#4 4", "dee", "¥0.00", "2", "5", "1.2h", "A"}},
      {7, Json::object(), {"#7 7", "用户7", "¥0.00", "0", "0", "0.0h", ""}},
      {12,
       {{"username", repeat("u", 25)},
        {"total_earnings", "lots"},
        {"online_hours", "n/a"},
        {"devices", 1},
        {"messages", 8},
        {"points", 3}},
       {"#12 12", repeat("u", 20), "lots", "1", "8", "n/a", ""}},
      {5,
       {{"username", nullptr}, {"total_earnings", nullptr}, {"score", nullptr}},
       {"#5 5", "None", "None", "0", "0", "0.0h", "None"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plain(leaderboard_row(api::Ranking::read(c.entry), c.position)), c.cells) << c.position;
}

TEST(TicketRow, StateDotsAndLastReply) {
  struct Case {
    const char* name;
    Json ticket;
    std::vector<std::string> cells;
    std::string state_style;
  };
  const Case cases[] = {
      {"open",
       {{"id", 1},
        {"subject", "Help"},
        {"status", "open"},
        {"created_at", "2024-05-01T10:20:30"},
        {"updated_at", "2024-05-02T11:22:33"}},
       {"1", "Help", "● open", "2024-05-01T10:20", "2024-05-02T11:22"},
       "red"},
      {"pending", {{"id", 2}, {"status", "pending"}}, {"2", "", "● pending", "", ""}, "yellow"},
      {"resolved", {{"id", 3}, {"status", "resolved"}}, {"3", "", "● resolved", "", ""}, "green"},
      {"closed", {{"id", 4}, {"status", "closed"}}, {"4", "", "● closed", "", ""}, "dim"},
      {"unknown state", {{"ticket_id", 5}, {"status", "waiting"}}, {"5", "", "● waiting", "", ""}, "white"},
      {"no state counts as open", Json::object(), {"?", "", "● open", "", ""}, "red"},
      {"long subject, created fallback",
       {{"id", 6}, {"subject", repeat("s", 40)}, {"created_at", ""}, {"created", "2023-12-31 23:59:59"}},
       {"6", repeat("s", 36), "● open", "2023-12-31 23:59", ""},
       "red"},
      {"empty updated_at, null replied_at wins over updated",
       {{"id", 7}, {"updated_at", ""}, {"replied_at", nullptr}, {"updated", "2024-01-01"}},
       {"7", "", "● open", "", ""},
       "red"},
      {"updated used when replied_at missing",
       {{"id", 8}, {"updated", "2024-01-01T08:09:10"}},
       {"8", "", "● open", "", "2024-01-01T08:09"},
       "red"},
  };
  for (const auto& c : cases) {
    auto row = ticket_row(api::Ticket::read(c.ticket));
    EXPECT_EQ(plain(row), c.cells) << c.name;
    EXPECT_EQ(styles(row[2]), "[" + c.state_style + "]") << c.name;
  }
}

TEST(ShareLink, LinkOrCodeOrNothing) {
  const std::string base = "http://h:1";
  struct Case {
    Json answer;
    std::string link;
  };
  const Case cases[] = {
      {{{"url", "http://x/u"}}, "http://x/u"},
      {{{"url", ""}, {"share_url", "http://x/s"}}, "http://x/s"},
      {{{"link", "http://x/l"}}, "http://x/l"},
      {{{"share_code", "abc"}}, "http://h:1/forge/shared/abc"},
      {{{"code", 42}}, "http://h:1/forge/shared/42"},
      // A present null code wins, and counts as no code.
      {{{"code", nullptr}, {"share_code", "abc"}}, ""},
      {Json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(share_link(api::Shared::read(c.answer), base), c.link) << c.answer;
}

TEST(Scenarios, KeysInOrder) {
  EXPECT_EQ(scenario_keys(), "science, ai, ecommerce, mechanical, eda, game, dev, research");
  ASSERT_NE(find_scenario("mechanical"), nullptr);
  EXPECT_EQ(find_scenario("mechanical")->icon, "\u2699\uFE0F");
  EXPECT_EQ(find_scenario("AI"), nullptr);
  EXPECT_EQ(find_scenario(3), nullptr);
}

}  // namespace
}  // namespace zelvo::forge
