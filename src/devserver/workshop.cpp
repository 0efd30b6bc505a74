// The workshop side of the platform: conversations, spending points, the dashboard, the
// leaderboard, tickets and the page of a shared conversation.
#include <array>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "devserver/crypto.h"
#include "devserver/detail.h"
#include "devserver/messages.h"
#include "devserver/platform.h"

namespace zelvo::devserver {
namespace {

struct Scenario {
  const char* key;
  const char* label;
  std::array<const char*, 3> advice;
};

const std::array<Scenario, 8> SCENARIOS = {{
    {"science",
     "🔬 科学计算",
     {"建议先用小规模网格验证数值稳定性，再逐步放大问题规模。",
      "可以把热点循环向量化，并检查双精度是否真的必要。", "先写出守恒量的检查，再比较不同时间步长的结果。"}},
    {"ai",
     "🤖 AI 研究",
     {"先在小数据子集上复现基线，再做消融实验。", "注意区分训练集、验证集和测试集，避免数据泄漏。",
      "记录每次实验的随机种子和超参数，方便复现。"}},
    {"ecommerce",
     "🛒 电商运营",
     {"先按渠道拆分转化漏斗，找出流失最大的一步。", "可以对新老客户分别设计优惠策略，并做 A/B 测试。",
      "关注复购率和客单价，而不只是访问量。"}},
    {"mechanical",
     "⚙️ 机械设计",
     {"先确定载荷工况和安全系数，再选材料。", "建议在有限元分析前简化几何，去掉不影响结果的小特征。",
      "注意公差叠加对装配的影响。"}},
    {"eda",
     "📊 数据分析/EDA",
     {"先看缺失值和异常值的分布，再决定清洗策略。", "用分组统计和箱线图快速比较各类别的差异。",
      "相关不等于因果，结论前先排除混杂变量。"}},
    {"game",
     "🎮 游戏开发",
     {"先做可玩的原型，验证核心玩法是否有趣。", "把帧时间预算分配到渲染、逻辑和物理，逐项测量。",
      "数值平衡可以先用表格模拟，再放进游戏里调。"}},
    {"dev",
     "💻 软件开发",
     {"先写一个能复现问题的最小测试，再动手修改。", "把大函数拆成职责单一的小函数，命名说明意图。",
      "上线前确认日志、监控和回滚方案都已就绪。"}},
    {"research",
     "📚 学术研究",
     {"先梳理近五年的代表性文献，列出尚未解决的问题。", "研究问题要具体、可检验，并说明数据来源。",
      "写作时先列提纲，每节只讲清一个论点。"}},
}};

const Scenario* find_scenario(const std::string& key) {
  for (const auto& s : SCENARIOS)
    if (key == s.key) return &s;
  return nullptr;
}

std::string label_of(const std::string& key) {
  const Scenario* s = find_scenario(key);
  return s ? s->label : key;
}

// Line breaks as blanks, for a preview that fits on one line.
std::string one_line(std::string s) {
  for (char& ch : s)
    if (ch == '\n' || ch == '\r') ch = ' ';
  return s;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// LIKE pattern that matches `text` literally anywhere: \ % and _ are escaped with "\".
std::string like_pattern(const std::string& text) {
  std::string out = "%";
  for (char ch : text) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out + "%";
}

// Around the first place where `needle` occurs, at most 60 characters.
std::string snippet_of(const std::string& content, const std::string& needle) {
  size_t pos = content.find(needle);
  if (pos == std::string::npos) pos = 0;
  size_t start = pos;
  for (int back = 0; start > 0 && back < 20;) {
    --start;
    if ((static_cast<unsigned char>(content[start]) & 0xC0) != 0x80) ++back;
  }
  return take_code_points(content.substr(start), 60);
}

}  // namespace

void Platform::require_conversation(int64_t user, int64_t conv) {
  if (!db_.scalar("SELECT id FROM conversations WHERE id = ? AND user_id = ?", conv, user))
    throw ApiError(404, "对话不存在");
}

void Platform::spend_points(int64_t user, double cost) {
  auto have = db_.scalar("SELECT points FROM users WHERE id = ?", user);
  double points = have ? have->get<double>() : 0.0;
  if (points + 1e-9 < cost)
    throw ApiError(402, fmt::format("积分不足：本次需要 {:.2f} 积分，当前余额 {:.2f}", cost, points));
  db_.run("UPDATE users SET points = points - ?, points_used = points_used + ? WHERE id = ?", cost, cost,
          user);
}

Json Platform::list_conversations(Ctx& c) {
  Json list = Json::array();
  auto q = db_.query(
      "SELECT c.id, c.scenario, c.title, c.created_at, c.updated_at, "
      "(SELECT content FROM messages m WHERE m.conversation_id = c.id ORDER BY m.id DESC LIMIT 1), "
      "(SELECT COUNT(*) FROM messages m WHERE m.conversation_id = c.id) "
      "FROM conversations c WHERE c.user_id = ? ORDER BY c.updated_at DESC, c.id DESC",
      c.user);
  while (q.next())
    list.push_back({{"id", q.integer(0)},
                    {"scenario", q.text(1)},
                    {"title", q.value(2)},
                    {"last_message", q.is_null(5) ? Json("") : Json(one_line(q.text(5)))},
                    {"message_count", q.integer(6)},
                    {"created_at", q.text(3)},
                    {"updated_at", q.text(4)}});
  return {{"conversations", std::move(list)}};
}

Json Platform::new_conversation(Ctx& c) {
  const Json& b = c.body();
  auto scenario = str_field(b, "scenario", 50, "ai");
  if (!find_scenario(scenario)) throw ApiError(422, fmt::format("无效场景: {}", scenario));
  auto title = str_field(b, "title", 200, "");
  auto now = local_iso_now();
  db_.run(
      "INSERT INTO conversations (user_id, scenario, title, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?)",
      c.user, scenario, title.empty() ? std::optional<std::string>() : title, now, now);
  int64_t id = db_.last_insert_id();
  return {{"id", id},
          {"scenario", scenario},
          {"title", title.empty() ? Json(nullptr) : Json(title)},
          {"created_at", now}};
}

Json Platform::chat(Ctx& c, int64_t conv) {
  require_conversation(c.user, conv);
  auto message = str_field(c.body(), "message", 20000, std::nullopt);
  if (message.empty()) throw ApiError(422, "消息不能为空");
  auto q = db_.query(
      "SELECT scenario, title, (SELECT COUNT(*) FROM messages WHERE conversation_id = ? AND "
      "role = 'user') FROM conversations WHERE id = ?",
      conv, conv);
  q.next();
  std::string scenario = q.text(0);
  bool untitled = q.is_null(1) || q.text(1).empty();
  int64_t round = q.integer(2) + 1;

  double cost =
      round_half_away(std::min(5.0, 0.5 + 0.01 * static_cast<double>(code_point_count(message))), 2);
  const Scenario* s = find_scenario(scenario);
  auto digest = sha256_hex(message);
  size_t pick = std::stoul(digest.substr(0, 8), nullptr, 16) % 3;
  std::string excerpt = take_code_points(message, 40);
  if (code_point_count(message) > 40) excerpt += "…";
  std::string reply = fmt::format("【{}】收到你的第 {} 个问题：「{}」\n\n{}\n\n（演示服务的确定性回复）",
                                  s ? s->label : scenario, round, excerpt, s ? s->advice[pick] : "");

  auto now = local_iso_now();
  Transaction tx(db_);
  spend_points(c.user, cost);
  db_.run(
      "INSERT INTO messages (conversation_id, role, content, cost, created_at) "
      "VALUES (?, 'user', ?, 0, ?)",
      conv, message, now);
  db_.run(
      "INSERT INTO messages (conversation_id, role, content, cost, created_at) "
      "VALUES (?, 'assistant', ?, ?, ?)",
      conv, reply, cost, now);
  if (untitled)
    db_.run("UPDATE conversations SET title = ?, updated_at = ? WHERE id = ?",
            trimmed(take_code_points(one_line(message), 20)), now, conv);
  else
    db_.run("UPDATE conversations SET updated_at = ? WHERE id = ?", now, conv);
  tx.commit();
  auto left = db_.scalar("SELECT points FROM users WHERE id = ?", c.user);
  return {{"reply", reply},
          {"cost", cost},
          {"points_balance", round_half_away(left ? left->get<double>() : 0.0, 2)},
          {"conversation_id", conv}};
}

Json Platform::search(Ctx& c) {
  auto q_param = c.param("q");
  if (!q_param || q_param->empty()) throw ApiError(422, "缺少搜索关键词 q");
  const std::string& keyword = *q_param;
  auto pattern = like_pattern(keyword);
  Json results = Json::array();
  auto q = db_.query(
      "SELECT c.id, c.scenario, c.title, c.updated_at, "
      "(SELECT content FROM messages m WHERE m.conversation_id = c.id AND "
      " m.content LIKE ?1 ESCAPE '\\' ORDER BY m.id LIMIT 1), "
      "(SELECT content FROM messages m WHERE m.conversation_id = c.id ORDER BY m.id DESC LIMIT 1) "
      "FROM conversations c WHERE c.user_id = ?2 AND (c.title LIKE ?1 ESCAPE '\\' OR EXISTS "
      "(SELECT 1 FROM messages m WHERE m.conversation_id = c.id AND m.content LIKE ?1 ESCAPE '\\')) "
      "ORDER BY c.updated_at DESC, c.id DESC LIMIT 50",
      pattern, c.user);
  while (q.next()) {
    std::string snippet = !q.is_null(4)   ? snippet_of(q.text(4), keyword)
                          : !q.is_null(5) ? take_code_points(q.text(5), 60)
                                          : std::string();
    results.push_back({{"id", q.integer(0)},
                       {"scenario", q.text(1)},
                       {"title", q.value(2)},
                       {"snippet", snippet},
                       {"updated_at", q.text(3)}});
  }
  return {{"keyword", keyword}, {"results", std::move(results)}};
}

Json Platform::share(Ctx& c, int64_t conv) {
  require_conversation(c.user, conv);
  auto existing = db_.scalar("SELECT share_code FROM conversations WHERE id = ?", conv);
  std::string code;
  if (existing && existing->is_string()) {
    code = existing->get<std::string>();
  } else {
    code = random_code(12, "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789");
    db_.run("UPDATE conversations SET share_code = ? WHERE id = ?", code, conv);
  }
  return {{"code", code}, {"conversation_id", conv}};
}

Json Platform::summary(Ctx& c, int64_t conv) {
  require_conversation(c.user, conv);
  auto head = db_.query("SELECT scenario, title FROM conversations WHERE id = ?", conv);
  head.next();
  std::string label = label_of(head.text(0));
  std::string title = head.is_null(1) || head.text(1).empty() ? fmt::format("对话 #{}", conv) : head.text(1);
  std::vector<std::string> asked;
  int64_t total = 0;
  {
    auto q = db_.query("SELECT role, content FROM messages WHERE conversation_id = ? ORDER BY id", conv);
    while (q.next()) {
      ++total;
      if (q.text(0) == "user") asked.push_back(q.text(1));
    }
  }
  if (total == 0)
    return {{"summary", fmt::format("对话「{}」（{}）还没有消息。", title, label)}, {"cost", 0.0}};

  const double cost = 2.0;
  std::string text = fmt::format("对话「{}」（{}）共 {} 条消息，其中提问 {} 条。\n\n主要问题：", title, label,
                                 total, asked.size());
  for (size_t i = 0; i < asked.size() && i < 5; ++i) {
    std::string line = take_code_points(asked[i], 40);
    if (code_point_count(asked[i]) > 40) line += "…";
    text += fmt::format("\n{}. {}", i + 1, line);
  }
  if (asked.size() > 5) text += fmt::format("\n……另有 {} 个问题", asked.size() - 5);
  Transaction tx(db_);
  spend_points(c.user, cost);
  tx.commit();
  return {{"summary", text}, {"cost", cost}};
}

Json Platform::dashboard(Ctx& c) {
  auto q = db_.query(
      "SELECT u.credit_balance, "
      "(SELECT COALESCE(SUM(total_earnings), 0) FROM nodes WHERE user_id = u.id), "
      "(SELECT COUNT(*) FROM nodes WHERE user_id = u.id), "
      "(SELECT COUNT(*) FROM conversations WHERE user_id = u.id), "
      "(SELECT COUNT(*) FROM tasks WHERE user_id = u.id AND status = 'completed'), "
      "(SELECT COALESCE(SUM(online_seconds), 0) FROM nodes WHERE user_id = u.id) "
      "FROM users u WHERE u.id = ?",
      c.user);
  if (!q.next()) throw ApiError(401, "用户不存在");
  return {{"balance", round_half_away(q.real(0), 6)},
          {"total_earnings", round_half_away(q.real(1), 6)},
          {"node_count", q.integer(2)},
          {"conversation_count", q.integer(3)},
          {"total_tasks", q.integer(4)},
          // The nodes' own counter, unrounded, so that stats and earnings show the same time.
          {"online_time", q.real(5) / 3600.0}};
}

Json Platform::leaderboard(Ctx& c) {
  int64_t limit = 20;
  if (auto p = c.param("limit")) {
    try {
      size_t used = 0;
      limit = std::stoll(*p, &used);
      if (used != p->size()) throw std::invalid_argument(*p);
    } catch (const std::exception&) {
      throw ApiError(422, "limit 必须是整数");
    }
  }
  limit = std::clamp<int64_t>(limit, 0, 100);
  Json entries = Json::array();
  auto q = db_.query(
      "SELECT u.username, "
      "(SELECT COALESCE(SUM(total_earnings), 0) FROM nodes WHERE user_id = u.id) AS earned, "
      "(SELECT COUNT(*) FROM nodes WHERE user_id = u.id), "
      "(SELECT COUNT(*) FROM conversations WHERE user_id = u.id), "
      "(SELECT COALESCE(SUM(online_seconds), 0) FROM nodes WHERE user_id = u.id) "
      "FROM users u ORDER BY earned DESC, u.username LIMIT ?",
      limit);
  while (q.next()) {
    double earned = q.real(1), hours = q.real(4) / 3600.0;
    int64_t convs = q.integer(3);
    entries.push_back({{"username", q.text(0)},
                       {"total_earnings", round_half_away(earned, 4)},
                       {"node_count", q.integer(2)},
                       {"conversation_count", convs},
                       {"online_hours", round_half_away(hours, 1)},
                       {"score", saturated_int(earned * 100 + hours * 10 + static_cast<double>(convs))}});
  }
  return {{"entries", std::move(entries)}};
}

Json Platform::new_ticket(Ctx& c) {
  const Json& b = c.body();
  auto subject = str_field(b, "subject", 200, std::nullopt);
  auto content = str_field(b, "content", 10000, "");
  if (subject.empty()) throw ApiError(422, "工单主题不能为空");
  auto now = local_iso_now();
  db_.run(
      "INSERT INTO tickets (user_id, subject, content, status, created_at) VALUES (?, ?, ?, "
      "'open', ?)",
      c.user, subject, content, now);
  return {{"id", db_.last_insert_id()}, {"subject", subject}, {"status", "open"}, {"created_at", now}};
}

Json Platform::list_tickets(Ctx& c) {
  Json list = Json::array();
  auto q = db_.query(
      "SELECT id, subject, content, status, created_at, updated_at FROM tickets "
      "WHERE user_id = ? ORDER BY id DESC",
      c.user);
  while (q.next())
    list.push_back({{"id", q.integer(0)},
                    {"subject", q.text(1)},
                    {"content", q.text(2)},
                    {"status", q.text(3)},
                    {"created_at", q.text(4)},
                    {"updated_at", q.value(5)}});
  return {{"tickets", std::move(list)}};
}

namespace {
constexpr std::string_view PAGE_STYLE =
    "body{font-family:sans-serif;max-width:48em;margin:2em auto;"
    "padding:0 1em}.user{background:#eef}.assistant{background:#efe}"
    ".msg{padding:.6em 1em;margin:.6em 0;border-radius:6px;white-space:pre-wrap}";

}  // namespace

Reply html_page(int status, const std::string& title, const std::string& body_html) {
  // The pages show text that users wrote: no script at all, only their own style (named
  // by its digest), no framing, and their codes never leave in a Referer.
  static const std::string policy = "default-src 'none'; style-src 'sha256-" + sha256_base64(PAGE_STYLE) +
                                    "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  Reply reply{status, "text/html; charset=utf-8",
              "<!DOCTYPE html>\n<html lang=\"zh\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                  html_escape(title) + "</title>\n<style>" + std::string(PAGE_STYLE) +
                  "</style>\n</head>\n<body>\n" + body_html + "</body>\n</html>\n"};
  reply.headers = {{"Content-Security-Policy", policy},
                   {"X-Content-Type-Options", "nosniff"},
                   {"Referrer-Policy", "no-referrer"},
                   {"Cache-Control", "no-cache"}};
  return reply;
}

Reply Platform::shared_page(const std::string& code) {
  auto head = db_.query("SELECT id, scenario, title FROM conversations WHERE share_code = ?", code);
  if (!head.next()) return html_page(404, "分享不存在", "<h1>分享不存在或已失效</h1>\n");
  int64_t conv = head.integer(0);
  std::string title = head.is_null(2) || head.text(2).empty() ? fmt::format("对话 #{}", conv) : head.text(2);
  std::string body = "<h1>" + html_escape(title) + "</h1>\n<p>" + html_escape(label_of(head.text(1))) +
                     " · 超算工坊分享</p>\n";
  auto q = db_.query("SELECT role, content FROM messages WHERE conversation_id = ? ORDER BY id", conv);
  while (q.next()) {
    bool user = q.text(0) == "user";
    body += std::string("<div class=\"msg ") + (user ? "user" : "assistant") + "\"><b>" +
            (user ? "用户" : "助手") + "</b>\n" + html_escape(q.text(1)) + "</div>\n";
  }
  return html_page(200, title, body);
}

}  // namespace zelvo::devserver
