// The platform as a whole: its tables, the route table and the answering of a request,
// and the helpers every area shares. The areas are accounts.cpp, nodes.cpp, tasks.cpp,
// money.cpp and workshop.cpp.
#include "devserver/platform.h"

#include <cmath>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "devserver/crypto.h"
#include "devserver/detail.h"
#include "devserver/messages.h"
#include "devserver/web.h"

namespace zelvo::devserver {

namespace {

const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  credit_balance REAL NOT NULL DEFAULT 0, points REAL NOT NULL DEFAULT 0,
  points_used REAL NOT NULL DEFAULT 0, points_earned REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens (
  token_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL, expires_at REAL);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id);
CREATE TABLE IF NOT EXISTS nodes (
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  gpu_name TEXT NOT NULL, cpu_cores INTEGER NOT NULL, ram_gb REAL NOT NULL,
  os_info TEXT NOT NULL, device_type TEXT NOT NULL, network_type TEXT NOT NULL,
  device_hwid TEXT NOT NULL, fingerprint TEXT NOT NULL, verify_code TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0, last_seen REAL NOT NULL DEFAULT 0,
  last_heartbeat TEXT, online_seconds REAL NOT NULL DEFAULT 0,
  total_earnings REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS nodes_user ON nodes(user_id);
CREATE TABLE IF NOT EXISTS heartbeats (
  id INTEGER PRIMARY KEY, node_id INTEGER NOT NULL REFERENCES nodes(id),
  gpu_load REAL NOT NULL, cpu_load REAL NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  node_id INTEGER NOT NULL REFERENCES nodes(id), type TEXT NOT NULL, model TEXT NOT NULL,
  prompt TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL,
  accepted_at TEXT, completed_at TEXT, actual_cost REAL, duration_seconds REAL,
  result TEXT, earnings REAL, reward REAL);
CREATE INDEX IF NOT EXISTS tasks_node ON tasks(node_id, status);
CREATE TABLE IF NOT EXISTS transactions (
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  type TEXT NOT NULL, amount REAL NOT NULL, description TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS conversations (
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  scenario TEXT NOT NULL, title TEXT, share_code TEXT UNIQUE,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY, conversation_id INTEGER NOT NULL REFERENCES conversations(id),
  role TEXT NOT NULL, content TEXT NOT NULL, cost REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS messages_conv ON messages(conversation_id);
CREATE TABLE IF NOT EXISTS orders (
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  code TEXT NOT NULL UNIQUE, amount REAL NOT NULL, status TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS online_spans (
  id INTEGER PRIMARY KEY, node_id INTEGER NOT NULL REFERENCES nodes(id),
  started REAL NOT NULL, ended REAL NOT NULL);
CREATE INDEX IF NOT EXISTS online_spans_node ON online_spans(node_id, ended);
CREATE TABLE IF NOT EXISTS tickets (
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  subject TEXT NOT NULL, content TEXT NOT NULL, status TEXT NOT NULL,
  created_at TEXT NOT NULL, updated_at TEXT);
)sql";

// Columns added since the first release, for databases made before them.
const std::pair<const char*, const char*> ADDED_COLUMNS[] = {
    {"tokens", "expires_at REAL"}, {"tasks", "reward REAL"},    {"tasks", "accepted_ts REAL"},
    {"nodes", "name TEXT"},        {"nodes", "cpu_model TEXT"},
};

std::optional<int64_t> parse_id(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t pos = path.find('/', start);
    if (pos == std::string_view::npos) pos = path.size();
    if (pos > start) out.push_back(percent_decode(path.substr(start, pos - start)));
    start = pos + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> split_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    auto part = q.substr(start, amp - start);
    size_t eq = part.find('=');
    if (!part.empty()) {
      if (eq == std::string_view::npos)
        out.emplace_back(percent_decode(part), "");
      else
        out.emplace_back(percent_decode(part.substr(0, eq)), percent_decode(part.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return out;
}

// A path's id segment as a number; 404 when it is not one.
int64_t path_id(const std::string& segment) {
  auto id = parse_id(segment);
  if (!id) throw ApiError(404, fmt::format("未找到: {}", segment));
  return *id;
}

}  // namespace

// Which node a route's request is a sign of life of: none, the node in the path, or the
// node that holds the task in the path.
enum class Sign { NONE, NODE, TASK };

struct Platform::Route {
  using Handler = Json (*)(Platform&, Ctx&, int64_t);
  Route(const char* method, std::string_view pattern, bool auth, Handler fn, Sign sign = Sign::NONE)
      : method(method), segments(split_path(pattern)), auth(auth), fn(fn), sign(sign) {}

  // Whether `path` has this route's shape; `id` then points at the segment that stands
  // where the pattern has "{}", if any.
  bool matches(const std::vector<std::string>& path, const std::string*& id) const {
    if (path.size() != segments.size()) return false;
    for (size_t i = 0; i < path.size(); ++i) {
      if (segments[i] == "{}")
        id = &path[i];
      else if (segments[i] != path[i])
        return false;
    }
    return true;
  }

  std::string method;
  std::vector<std::string> segments;  // of the pattern, split once
  bool auth;
  Handler fn;
  Sign sign;
};

Json parse_body(const std::string& text) {
  if (text.empty()) return Json::object();
  Json v;
  try {
    v = parse_json(text);
  } catch (const JsonError& e) {
    throw ApiError(400, std::string("请求体不是有效的 JSON: ") + e.what());
  }
  if (!v.is_object()) throw ApiError(400, "请求体必须是 JSON 对象");
  return v;
}

std::string str_field(const Json& o, const char* key, size_t max_chars, std::optional<std::string> fallback) {
  const Json* v = member(o, key);
  if (!v || v->is_null()) {
    if (fallback) return *fallback;
    throw ApiError(422, fmt::format("缺少字段 {}", key));
  }
  if (!v->is_string()) throw ApiError(422, fmt::format("字段 {} 必须是字符串", key));
  auto s = v->get<std::string>();
  if (code_point_count(s) > max_chars)
    throw ApiError(422, fmt::format("字段 {} 过长（最多 {} 字符）", key, max_chars));
  return s;
}

double num_field(const Json& o, const char* key, std::optional<double> fallback, double max) {
  const Json* v = member(o, key);
  if (!v || v->is_null()) {
    if (fallback) return *fallback;
    throw ApiError(422, fmt::format("缺少字段 {}", key));
  }
  if (!v->is_number()) throw ApiError(422, fmt::format("字段 {} 必须是数字", key));
  double d = v->get<double>();
  if (!std::isfinite(d)) throw ApiError(422, fmt::format("字段 {} 必须是有限数字", key));
  if (d > max) throw ApiError(422, fmt::format("字段 {} 过大（最大 {}）", key, max));
  return d;
}

int64_t saturated_int(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is the first double beyond int64_t; the largest one below it converts exactly.
  if (v >= 0x1p63) return INT64_MAX;
  if (v <= -0x1p63) return INT64_MIN;
  return static_cast<int64_t>(std::llround(v));
}

Reply json_reply(int status, const Json& body) {
  return {status, "application/json", body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

Platform::Platform(Db& db, Options options, uint64_t seed) : db_(db), opt_(std::move(options)), rng_(seed) {
  create_schema();
}

void Platform::create_schema() {
  db_.exec(SCHEMA);
  for (auto [table, column] : ADDED_COLUMNS) {
    std::string name(column, std::string_view(column).find(' '));
    if (!db_.scalar("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", table, name))
      db_.exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", table, column).c_str());
  }
  // Tokens from before expiry existed start their lifetime now; expired ones go.
  double now = this->now();
  db_.run("UPDATE tokens SET expires_at = ? WHERE expires_at IS NULL", now + opt_.token_lifetime);
  db_.run("DELETE FROM tokens WHERE expires_at <= ?", now);
  db_.exec("CREATE INDEX IF NOT EXISTS transactions_user ON transactions(user_id, created_at)");
}

Reply Platform::handle(const Request& req) {
  std::optional<LoginCheck> check;
  Reply reply = handle(req, check);
  if (!check) return reply;
  if (check->busy) return finish_login(*check, std::nullopt);
  std::optional<bool> ok;
  try {
    ok = verify_password(check->password, check->stored_hash);
  } catch (const std::exception&) {
  }
  return finish_login(*check, ok);
}

Reply Platform::handle(const Request& req, std::optional<LoginCheck>& check) {
  std::string_view target = req.target;
  size_t qpos = target.find('?');
  Ctx c{req,
        split_path(target.substr(0, qpos)),
        qpos == std::string_view::npos ? decltype(Ctx::query){} : split_query(target.substr(qpos + 1)),
        0,
        std::nullopt,
        &check};
  return guarded([&] { return route(c); });
}

// The API's routes: method, path pattern ("{}" stands for an id), whether a login is
// needed, and the handler.
const std::vector<Platform::Route>& Platform::routes() {
  static const std::vector<Route> table = {
      {"POST", "api/auth/login", false, [](Platform& p, Ctx& c, int64_t) { return p.login(c); }},
      {"POST", "api/auth/logout", true, [](Platform& p, Ctx& c, int64_t) { return p.logout(c); }},
      {"GET", "api/auth/me", true, [](Platform& p, Ctx& c, int64_t) { return p.me(c); }},
      {"GET", "api/my-devices", true, [](Platform& p, Ctx& c, int64_t) { return p.my_devices(c); }},
      {"GET", "api/my-earnings", true, [](Platform& p, Ctx& c, int64_t) { return p.my_earnings(c); }},
      {"POST", "api/devices/register", true, [](Platform& p, Ctx& c, int64_t) { return p.register_node(c); }},
      {"POST", "api/devices/{}/verify", true,
       [](Platform& p, Ctx& c, int64_t id) { return p.verify_node(c, id); }},
      {"GET", "api/devices/{}/status", true,
       [](Platform& p, Ctx& c, int64_t id) { return p.node_status(c, id, true); }, Sign::NODE},
      {"POST", "api/devices/{}/heartbeat", true,
       [](Platform& p, Ctx& c, int64_t id) { return p.heartbeat(c, id); }, Sign::NODE},
      {"GET", "api/tasks/pool/assigned/{}", true,
       [](Platform& p, Ctx& c, int64_t id) { return p.assigned_tasks(c, id); }, Sign::NODE},
      {"GET", "api/tasks/{}", true, [](Platform& p, Ctx& c, int64_t id) { return p.get_task(c, id); },
       Sign::TASK},
      {"POST", "api/tasks/{}/accept", true,
       [](Platform& p, Ctx& c, int64_t id) { return p.accept_task(c, id); }, Sign::TASK},
      {"POST", "api/tasks/{}/complete", true,
       [](Platform& p, Ctx& c, int64_t id) { return p.complete_task(c, id); }, Sign::TASK},
      {"GET", "api/forge/conversations", true,
       [](Platform& p, Ctx& c, int64_t) { return p.list_conversations(c); }},
      {"POST", "api/forge/conversations", true,
       [](Platform& p, Ctx& c, int64_t) { return p.new_conversation(c); }},
      {"GET", "api/forge/conversations/search", true,
       [](Platform& p, Ctx& c, int64_t) { return p.search(c); }},
      {"POST", "api/forge/conversations/{}/chat", true,
       [](Platform& p, Ctx& c, int64_t id) { return p.chat(c, id); }},
      {"POST", "api/forge/conversations/{}/share", true,
       [](Platform& p, Ctx& c, int64_t id) { return p.share(c, id); }},
      {"GET", "api/forge/conversations/{}/summary", true,
       [](Platform& p, Ctx& c, int64_t id) { return p.summary(c, id); }},
      {"GET", "api/forge/points", true, [](Platform& p, Ctx& c, int64_t) { return p.points(c); }},
      {"POST", "api/forge/points/buy", true, [](Platform& p, Ctx& c, int64_t) { return p.buy(c); }},
      {"GET", "api/stats/dashboard", true, [](Platform& p, Ctx& c, int64_t) { return p.dashboard(c); }},
      {"GET", "api/leaderboard", true, [](Platform& p, Ctx& c, int64_t) { return p.leaderboard(c); }},
      {"POST", "api/tickets", true, [](Platform& p, Ctx& c, int64_t) { return p.new_ticket(c); }},
      {"GET", "api/tickets", true, [](Platform& p, Ctx& c, int64_t) { return p.list_tickets(c); }},
      // The web console's own.
      {"PATCH", "api/devices/{}", true, [](Platform& p, Ctx& c, int64_t id) { return p.update_node(c, id); }},
      {"DELETE", "api/devices/{}", true,
       [](Platform& p, Ctx& c, int64_t id) { return p.remove_node(c, id); }},
      {"GET", "api/my-earnings/history", true,
       [](Platform& p, Ctx& c, int64_t) { return p.earnings_history(c); }},
      {"GET", "api/my-transactions", true,
       [](Platform& p, Ctx& c, int64_t) { return p.transactions_page(c); }},
  };
  return table;
}

// The pages outside the API: health, shared conversations, payments, the console's files.
std::optional<Reply> Platform::page(const Ctx& c) {
  const auto& seg = c.seg;
  if (c.req.method != "GET") return std::nullopt;
  if (seg.size() == 1 && seg[0] == "health") return json_reply(200, {{"status", "ok"}});
  if (seg.size() == 3 && seg[0] == "forge" && seg[1] == "shared") return shared_page(seg[2]);
  if (seg.size() == 2 && seg[0] == "pay") return pay_page(seg[1]);
  return web_file(c.req.target);
}

Reply Platform::route(Ctx& c) {
  if (auto reply = page(c)) return *reply;
  bool path_known = false;
  for (const Route& r : routes()) {
    const std::string* id_segment = nullptr;
    if (!r.matches(c.seg, id_segment)) continue;
    path_known = true;
    if (c.req.method != r.method) continue;
    if (r.auth) c.user = authenticate(c.req.authorization);
    int64_t id = id_segment ? path_id(*id_segment) : 0;
    // Only the owner's requests count, a refused one (a task already done) as well. They
    // count after the answer, which thus says what the node was before it asked.
    std::optional<Json> node;
    if (r.sign == Sign::NODE)
      node = db_.scalar("SELECT id FROM nodes WHERE id = ? AND user_id = ?", id, c.user);
    if (r.sign == Sign::TASK)
      node = db_.scalar("SELECT node_id FROM tasks WHERE id = ? AND user_id = ?", id, c.user);
    auto noted = [&] {
      if (node && node->is_number_integer()) note_sign_of_life(node->get<int64_t>());
    };
    Json answer;
    try {
      answer = r.fn(*this, c, id);
    } catch (const ApiError&) {
      noted();
      throw;
    }
    noted();
    return json_reply(200, answer);
  }
  if (path_known) throw ApiError(405, "不支持的请求方法");
  throw ApiError(404, messages::NO_SUCH_ROUTE);
}

std::string local_stamp(double epoch_seconds, const char* format) {
  time_t t = static_cast<time_t>(epoch_seconds);
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  return std::string(buf, strftime(buf, sizeof buf, format, &local));
}

double Platform::now() const {
  return opt_.clock ? opt_.clock() : wall_seconds();
}

}  // namespace zelvo::devserver
