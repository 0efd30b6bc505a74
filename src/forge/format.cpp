// How the values of an answer become cells and figures.
#include <cmath>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "base/text.h"
#include "forge/messages.h"
#include "forge/portal.h"

namespace zelvo::forge {

using console::Text;

const std::array<Scenario, 8> SCENARIOS = {{
    {"science", "🔬 科学计算", "🔬"},
    {"ai", "🤖 AI 研究", "🤖"},
    {"ecommerce", "🛒 电商运营", "🛒"},
    {"mechanical", "⚙️ 机械设计", "⚙️"},
    {"eda", "📊 数据分析/EDA", "📊"},
    {"game", "🎮 游戏开发", "🎮"},
    {"dev", "💻 软件开发", "💻"},
    {"research", "📚 学术研究", "📚"},
}};

const Scenario* find_scenario(const Json& key) {
  if (!key.is_string()) return nullptr;
  const auto& k = key.get_ref<const std::string&>();
  for (const auto& s : SCENARIOS)
    if (s.key == k) return &s;
  return nullptr;
}

std::string scenario_keys() {
  std::string keys;
  for (const auto& s : SCENARIOS) {
    if (!keys.empty()) keys += ", ";
    keys += s.key;
  }
  return keys;
}

std::string figure(const Json& value, int decimals, std::string_view prefix, std::string_view suffix) {
  if (!value.is_number()) return text_form(value);
  // A table of a million rows formats a million figures: a whole number that a double
  // holds exactly is written as the float formatting would write it, without it.
  const double number = value.get<double>();
  // A 309-digit amount would only squeeze the table around it.
  if (!std::isfinite(number) || std::abs(number) > 1e15) return msg::NO_FIGURE;
  if (value.is_number_integer() && std::abs(number) < 0x1p53) {
    std::string out = std::string(prefix) + std::to_string(value.get<std::int64_t>());
    if (decimals > 0) out.append(".").append(static_cast<size_t>(decimals), '0');
    return out.append(suffix);
  }
  return fmt::format(FMT_COMPILE("{}{:.{}f}{}"), prefix, number, decimals, suffix);
}

std::string cut_last_message(std::string_view text) {
  if (code_point_count(text) <= 60) return std::string(text);
  return take_code_points(text, 60) + "…";
}

std::string cut_snippet(std::string_view text) {
  std::string cut = take_code_points(text, 60);
  if (code_point_count(cut) >= 60) cut += "…";
  return cut;
}

namespace {

std::string cut(const Json& value, size_t n) {
  return take_code_points(text_form(value), n);
}

// A row of cells, each made in place rather than copied.
template <typename... Cells>
std::vector<Text> row_of(Cells&&... cells) {  // NOLINT: texts, or what a Text is made of
  std::vector<Text> row;
  row.reserve(sizeof...(Cells));
  (row.emplace_back(std::forward<Cells>(cells)), ...);
  return row;
}

}  // namespace

std::vector<Text> conversation_row(const api::Conversation& c) {
  const std::string id = text_form(c.id);

  std::string scene;
  if (c.scenario.is_null() || (c.scenario.is_string() && c.scenario.get_ref<const std::string&>().empty()))
    scene = "📋 通用";
  else if (const Scenario* s = find_scenario(c.scenario))
    scene = s->label;
  else
    scene = "📋 " + text_form(c.scenario);

  std::string title_text = c.title.is_null() ? take_code_points("对话 #" + id, 36) : cut(c.title, 36);

  static const Text NO_MESSAGE = console::markup("[dim]（空）[/]");
  std::string last = text_form(c.last_message);

  return row_of(id, scene, title_text, last.empty() ? NO_MESSAGE : Text(cut_last_message(last)),
                text_form(c.message_count), cut(c.updated_at, 16));
}

std::vector<Text> search_row(const api::SearchHit& r) {
  const std::string id = text_form(r.id);
  const Scenario* s = find_scenario(r.scenario);
  return row_of(id, s ? std::string(s->icon) : "📋",
                r.title ? cut(*r.title, 24) : take_code_points("#" + id, 24),
                cut_snippet(text_form(r.snippet)));
}

std::vector<Text> leaderboard_row(const api::Ranking& e, size_t n) {
  static const char* const MEDALS[] = {"🥇", "🥈", "🥉"};
  const std::string number = std::to_string(n);
  std::string rank = (n <= 3 ? std::string(MEDALS[n - 1]) : "#" + number) + " " + number;
  return row_of(std::move(rank), e.user ? cut(*e.user, 20) : take_code_points("用户" + number, 20),
                figure(e.earnings, 2, "¥"), text_form(e.nodes), text_form(e.conversations),
                figure(e.online_hours, 1, "", "h"), text_form(e.score));
}

console::Table leaderboard_table(size_t shown) {
  using console::Column;
  using console::Justify;
  using console::Keep;
  console::Table table;
  table.title(console::markup("🏆 ZELVO 排行榜 [dim]Top {}[/]", shown))
      .box(console::Box::Rounded)
      .header_style("bold gold1")
      .border_style("gold1")
      .show_lines(true)
      .add_column(Column{"排名", "bold", Justify::Center, 6, {}, false, Keep::Number})
      .add_column(Column{"用户", "cyan", Justify::Left, {}, 16})
      .add_column(Column{"算力贡献", "green", Justify::Right, {}, {}, false, Keep::Number})
      .add_column(Column{"节点数", "", Justify::Center, {}, {}, false, Keep::Number})
      .add_column(Column{"对话数", "", Justify::Center, {}, {}, false, Keep::Number})
      .add_column(Column{"在线时长", "", Justify::Right, {}, {}, false, Keep::Number})
      .add_column(Column{"评分", "yellow", Justify::Right, {}, {}, false, Keep::Number});
  return table;
}

std::string ticket_state_style(const Json& status) {
  static const std::pair<std::string_view, const char*> STATES[] = {
      {"open", "red"}, {"pending", "yellow"}, {"resolved", "green"}, {"closed", "dim"}};
  if (status.is_string())
    for (const auto& [state, style] : STATES)
      if (status.get_ref<const std::string&>() == state) return style;
  return "white";
}

std::vector<Text> ticket_row(const api::Ticket& t) {
  return row_of(text_form(t.id), t.subject && truthy(*t.subject) ? cut(*t.subject, 36) : "",
                Text("● " + text_form(t.status), ticket_state_style(t.status)), cut(t.created, 16),
                cut(t.replied, 16));
}

std::string chat_border_style(const Json& cost) {
  return cost.is_number() && cost.get<double>() < 1 ? "green" : "yellow";
}

std::string share_link(const api::Shared& answer, std::string_view base) {
  if (truthy(answer.link)) return text_form(answer.link);
  if (truthy(answer.code)) return fmt::format("{}/forge/shared/{}", base, text_form(answer.code));
  return {};
}

}  // namespace zelvo::forge
