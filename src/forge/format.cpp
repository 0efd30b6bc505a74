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

// The fallbacks of the row makers, made once: a list of millions of rows asks for them
// millions of times.
const Json UNKNOWN = "?";
const Json NO_TEXT = "";
const Json NOTHING = nullptr;
const Json ZERO = 0;
const Json GENERAL = "general";
const Json OPEN = "open";

}  // namespace

std::vector<Text> conversation_row(const Json& c) {
  const std::string id = text_form(first_present(c, {"id", "conv_id"}, UNKNOWN));

  const Json& scenario = first_present(c, {"scenario", "category"}, GENERAL);
  std::string scene;
  if (scenario.is_null() || scenario == NO_TEXT)
    scene = "📋 通用";
  else if (const Scenario* s = find_scenario(scenario))
    scene = s->label;
  else
    scene = "📋 " + text_form(scenario);

  const Json& title = first_nonempty(c, {"title", "name"}, NOTHING);
  std::string title_text = title.is_null() ? take_code_points("对话 #" + id, 36) : cut(title, 36);

  static const Text NO_MESSAGE = console::markup("[dim]（空）[/]");
  std::string last = text_form(first_nonempty(c, {"last_message", "last_msg"}, NO_TEXT));

  return row_of(id, scene, title_text, last.empty() ? NO_MESSAGE : Text(cut_last_message(last)),
                text_form(first_present(c, {"message_count", "msg_count"}, UNKNOWN)),
                cut(first_nonempty(c, {"updated_at", "updated"}, NO_TEXT), 16));
}

std::vector<Text> search_row(const Json& r) {
  const std::string id = text_form(first_present(r, {"id", "conv_id"}, UNKNOWN));
  const Scenario* s = find_scenario(first_present(r, {"scenario", "category"}, NO_TEXT));

  // A title that is present but empty stays empty; only a missing or null one falls back.
  const Json* title = nullptr;
  for (const char* key : {"title", "name"}) {
    const Json* v = member(r, key);
    if (v && !v->is_null()) {
      title = v;
      break;
    }
  }
  return row_of(id, s ? std::string(s->icon) : "📋", title ? cut(*title, 24) : take_code_points("#" + id, 24),
                cut_snippet(text_form(first_nonempty(r, {"snippet", "last_message"}, NO_TEXT))));
}

std::vector<Text> leaderboard_row(const Json& e, size_t n) {
  static const char* const MEDALS[] = {"🥇", "🥈", "🥉"};
  const std::string number = std::to_string(n);
  std::string rank = (n <= 3 ? std::string(MEDALS[n - 1]) : "#" + number) + " " + number;
  const Json* user = first_member(e, {"username", "user", "name"});
  return row_of(std::move(rank), user ? cut(*user, 20) : take_code_points("用户" + number, 20),
                figure(first_present(e, {"total_earnings", "earnings", "points"}, ZERO), 2, "¥"),
                text_form(first_present(e, {"node_count", "nodes", "devices"}, ZERO)),
                text_form(first_present(e, {"conversation_count", "convs", "messages"}, ZERO)),
                figure(first_present(e, {"online_hours", "uptime", "hours"}, ZERO), 1, "", "h"),
                text_form(first_present(e, {"score", "rating"}, NO_TEXT)));
}

std::string ticket_state_style(const Json& status) {
  static const std::pair<std::string_view, const char*> STATES[] = {
      {"open", "red"}, {"pending", "yellow"}, {"resolved", "green"}, {"closed", "dim"}};
  if (status.is_string())
    for (const auto& [state, style] : STATES)
      if (status.get_ref<const std::string&>() == state) return style;
  return "white";
}

std::vector<Text> ticket_row(const Json& t) {
  const Json* subject = member(t, "subject");
  const Json& status = first_present(t, {"status"}, OPEN);

  // The last reply: a filled updated_at, else whichever of the others is present.
  const Json* replied = &first_nonempty(t, {"updated_at"}, NOTHING);
  if (replied->is_null()) replied = &first_present(t, {"replied_at", "updated"}, NO_TEXT);
  if (replied->is_null()) replied = &NO_TEXT;

  return row_of(text_form(first_present(t, {"id", "ticket_id"}, UNKNOWN)),
                subject && truthy(*subject) ? cut(*subject, 36) : "",
                Text("● " + text_form(status), ticket_state_style(status)),
                cut(first_nonempty(t, {"created_at", "created"}, NO_TEXT), 16), cut(*replied, 16));
}

std::string chat_border_style(const Json& cost) {
  return cost.is_number() && cost.get<double>() < 1 ? "green" : "yellow";
}

std::string share_link(const Json& answer, std::string_view base) {
  Json link = first_nonempty(answer, {"url", "share_url", "link"}, "");
  if (truthy(link)) return text_form(link);
  Json code = first_present(answer, {"code", "share_code"}, "");
  if (truthy(code)) return fmt::format("{}/forge/shared/{}", base, text_form(code));
  return {};
}

}  // namespace zelvo::forge
