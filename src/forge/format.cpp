// How the values of an answer become cells and figures.
#include <fmt/format.h>

#include "base/text.h"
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
  return fmt::format("{}{:.{}f}{}", prefix, value.get<double>(), decimals, suffix);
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

}  // namespace

std::vector<Text> conversation_row(const Json& c) {
  const std::string id = text_form(first_present(c, {"id", "conv_id"}, "?"));

  Json scenario = first_present(c, {"scenario", "category"}, "general");
  std::string scene;
  if (scenario.is_null() || scenario == "")
    scene = "📋 通用";
  else if (const Scenario* s = find_scenario(scenario))
    scene = s->label;
  else
    scene = "📋 " + text_form(scenario);

  std::string title = cut(first_nonempty(c, {"title", "name"}, "对话 #" + id), 36);

  std::string last = text_form(first_nonempty(c, {"last_message", "last_msg"}, ""));
  Text last_cell = last.empty() ? console::markup("[dim]（空）[/]") : Text(cut_last_message(last));

  return {Text(id),
          Text(scene),
          Text(title),
          last_cell,
          Text(text_form(first_present(c, {"message_count", "msg_count"}, "?"))),
          Text(cut(first_nonempty(c, {"updated_at", "updated"}, ""), 16))};
}

std::vector<Text> search_row(const Json& r) {
  const std::string id = text_form(first_present(r, {"id", "conv_id"}, "?"));
  const Scenario* s = find_scenario(first_present(r, {"scenario", "category"}, ""));

  // A title that is present but empty stays empty; only a missing or null one falls back.
  Json title = "#" + id;
  for (const char* key : {"title", "name"}) {
    const Json* v = member(r, key);
    if (v && !v->is_null()) {
      title = *v;
      break;
    }
  }
  return {Text(id), Text(s ? std::string(s->icon) : "📋"), Text(cut(title, 24)),
          Text(cut_snippet(text_form(first_nonempty(r, {"snippet", "last_message"}, ""))))};
}

std::vector<Text> leaderboard_row(const Json& e, size_t n) {
  static const char* const MEDALS[] = {"🥇", "🥈", "🥉"};
  std::string rank = n <= 3 ? fmt::format("{} {}", MEDALS[n - 1], n) : fmt::format("#{} {}", n, n);
  return {
      Text(rank),
      Text(cut(first_present(e, {"username", "user", "name"}, fmt::format("用户{}", n)), 20)),
      Text(figure(first_present(e, {"total_earnings", "earnings", "points"}, 0), 2, "¥")),
      Text(text_form(first_present(e, {"node_count", "nodes", "devices"}, 0))),
      Text(text_form(first_present(e, {"conversation_count", "convs", "messages"}, 0))),
      Text(figure(first_present(e, {"online_hours", "uptime", "hours"}, 0), 1, "", "h")),
      Text(text_form(first_present(e, {"score", "rating"}, ""))),
  };
}

std::string ticket_state_style(const Json& status) {
  if (status == "open") return "red";
  if (status == "pending") return "yellow";
  if (status == "resolved") return "green";
  if (status == "closed") return "dim";
  return "white";
}

std::vector<Text> ticket_row(const Json& t) {
  const Json* subject = member(t, "subject");
  Json status = first_present(t, {"status"}, "open");

  // The last reply: a filled updated_at, else whichever of the others is present.
  Json replied = first_nonempty(t, {"updated_at"}, nullptr);
  if (replied.is_null()) replied = first_present(t, {"replied_at", "updated"}, "");
  if (replied.is_null()) replied = "";

  return {Text(text_form(first_present(t, {"id", "ticket_id"}, "?"))),
          Text(subject && truthy(*subject) ? cut(*subject, 36) : ""),
          Text("● " + text_form(status), ticket_state_style(status)),
          Text(cut(first_nonempty(t, {"created_at", "created"}, ""), 16)), Text(cut(replied, 16))};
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
