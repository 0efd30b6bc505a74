#include "devserver/platform.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// What each task type pays, in units of task cost (the platform rate turns them into
// yuan): about what a typical run of the type costs.
const std::pair<const char*, double> TASK_PRICES[] = {
    {"inference", 0.001},
    {"chat", 0.001},
    {"compute", 0.0002},
    {"benchmark", 0.0002},
};
constexpr double OTHER_TASK_PRICE = 0.0002;

// A password hash to check against when the user does not exist, so that a wrong user
// name takes as long to refuse as a wrong password.
const std::string& dummy_hash() {
  static const std::string h = hash_password("no such user");
  return h;
}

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

// The ids that come in a body may be numbers or their decimal text.
std::string id_text(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_string()) return v.get<std::string>();
  return {};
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

bool Platform::add_user(const std::string& name, const std::string& password) {
  std::optional<std::pair<int64_t, std::string>> existing;
  {
    auto q = db_.query("SELECT id, password_hash FROM users WHERE username = ?", name);
    if (q.next()) existing.emplace(q.integer(0), q.text(1));
  }
  if (existing) {
    auto& [id, stored] = *existing;
    // The same password again (a --user option on every start) changes nothing, so the
    // account's logins stay.
    if (verify_password(password, stored)) return false;
    auto hash = hash_password(password);
    Transaction tx(db_);
    db_.run("UPDATE users SET password_hash = ? WHERE id = ?", hash, id);
    db_.run("DELETE FROM tokens WHERE user_id = ?", id);
    tx.commit();
    return false;
  }
  auto hash = hash_password(password);
  db_.run(
      "INSERT INTO users (username, password_hash, points, points_earned, created_at) "
      "VALUES (?, ?, ?, ?, ?)",
      name, hash, opt_.initial_points, opt_.initial_points, local_iso_now());
  return true;
}

namespace {
// The stored form of the bearer token in an Authorization header.
std::string token_hash(const std::string& header) {
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size() || !starts_with_ignoring_case(header, scheme))
    throw ApiError(401, "未提供认证令牌");
  return sha256_hex(std::string_view(header).substr(scheme.size()));
}
}  // namespace

int64_t Platform::authenticate(const std::string& header) {
  auto hash = token_hash(header);
  int64_t user = 0;
  double expires = 0, now = this->now();
  {
    auto q = db_.query("SELECT user_id, expires_at FROM tokens WHERE token_hash = ?", hash);
    if (!q.next()) throw ApiError(401, "认证令牌无效或已失效，请重新登录");
    user = q.integer(0);
    expires = q.real(1);
  }
  if (expires <= now) {
    db_.run("DELETE FROM tokens WHERE token_hash = ?", hash);
    throw ApiError(401, "认证令牌无效或已失效，请重新登录");
  }
  // The lifetime counts from the last use; the stored end moves only when it is off by
  // more than a little, so that not every request writes.
  double renewed = now + opt_.token_lifetime;
  if (std::abs(renewed - expires) > std::min(60.0, opt_.token_lifetime / 10))
    db_.run("UPDATE tokens SET expires_at = ? WHERE token_hash = ?", renewed, hash);
  return user;
}

namespace {
// The answer of `fn`, or of the failure it throws.
template <class F>
Reply guarded(F&& fn) {
  try {
    return fn();
  } catch (const ApiError& e) {
    Reply r = json_reply(e.status, {{"detail", e.what()}});
    r.headers = e.headers;
    return r;
  } catch (const JsonError& e) {
    return json_reply(422, {{"detail", e.what()}});
  } catch (const std::exception& e) {
    return json_reply(500, {{"detail", std::string("服务器内部错误: ") + e.what()}});
  }
}
}  // namespace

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

// ---- accounts ----------------------------------------------------------------------

namespace {
ApiError too_many_logins(int64_t wait) {
  ApiError refused(429, fmt::format("登录失败次数过多，请 {} 秒后再试", wait));
  refused.headers = {{"Retry-After", std::to_string(wait)}};
  return refused;
}
}  // namespace

Json Platform::login(Ctx& c) {
  const Json& b = c.body();
  LoginCheck check;
  check.username = str_field(b, "username", 200, std::nullopt);
  check.password = str_field(b, "password", 1000, std::nullopt);
  check.client = c.req.client;
  int64_t wait = guard_.begin(check.username, check.client, wall_seconds());
  if (wait == LoginGuard::BUSY) {
    check.busy = true;
    *c.deferred_check = std::move(check);
    return nullptr;
  }
  if (wait > 0) throw too_many_logins(wait);
  try {
    auto q = db_.query("SELECT id, password_hash FROM users WHERE username = ?", check.username);
    bool found = q.next();
    check.user = found ? q.integer(0) : 0;
    check.stored_hash = found ? q.text(1) : dummy_hash();
  } catch (...) {
    guard_.finish(check.username, check.client, false, false, wall_seconds());
    throw;
  }
  *c.deferred_check = std::move(check);
  return nullptr;  // finish_login answers
}

Reply Platform::finish_login(const LoginCheck& check, std::optional<bool> password_ok) {
  if (check.busy) return guarded([]() -> Reply { throw too_many_logins(1); });
  bool ok = password_ok.value_or(false) && check.user != 0;
  guard_.finish(check.username, check.client, ok, password_ok.has_value(), wall_seconds());
  return guarded([&] {
    if (!password_ok) throw std::runtime_error("密码校验失败");
    if (!ok) throw ApiError(401, "用户名或密码错误");
    auto token = random_hex(32);
    db_.run("INSERT INTO tokens (token_hash, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)",
            sha256_hex(token), check.user, local_iso_now(), now() + opt_.token_lifetime);
    return json_reply(
        200,
        {{"token", token}, {"token_type", "bearer"}, {"username", check.username}, {"user_id", check.user}});
  });
}

Json Platform::logout(Ctx& c) {
  db_.run("DELETE FROM tokens WHERE token_hash = ?", token_hash(c.req.authorization));
  return {{"success", true}};
}

Json Platform::me(Ctx& c) {
  auto q =
      db_.query("SELECT id, username, credit_balance, points, created_at FROM users WHERE id = ?", c.user);
  if (!q.next()) throw ApiError(401, "用户不存在");
  return {{"id", q.integer(0)},
          {"username", q.text(1)},
          {"credit_balance", round_half_away(q.real(2), 6)},
          {"points", round_half_away(q.real(3), 2)},
          {"created_at", q.text(4)}};
}

// Bound first by node_query: the start of the rate's window as a local time stamp, then
// the current time and the window's start twice, in seconds. node_json reads the columns
// by these names.
static const char* NODE_COLUMNS =
    "SELECT id, gpu_name, cpu_cores, ram_gb, os_info, device_type, network_type, verified, "
    "last_seen, last_heartbeat, online_seconds, total_earnings, created_at, name, cpu_model, "
    "(SELECT COUNT(*) FROM tasks WHERE tasks.node_id = nodes.id AND status = 'completed') "
    " AS tasks_completed, "
    "(SELECT COALESCE(SUM(earnings), 0) FROM tasks WHERE tasks.node_id = nodes.id "
    " AND status = 'completed' AND completed_at >= ?) AS window_earnings, "
    "(SELECT COALESCE(SUM(MIN(ended, ?) - MAX(started, ?)), 0) FROM online_spans "
    " WHERE online_spans.node_id = nodes.id AND ended > ?) AS window_online "
    "FROM nodes ";

namespace {

// The hourly rate is what the node earned over the last day, per hour it was online in
// that day. Under ten minutes online there is no rate (null): one early task would
// otherwise read as a large multiple of itself.
constexpr double RATE_WINDOW = 24 * 3600.0;
constexpr double MIN_RATE_ONLINE = 600.0;

// Local time as the stamps in the tables have it, to the second, for comparing with them.
std::string local_stamp(double epoch_seconds, const char* format = "%Y-%m-%dT%H:%M:%S") {
  time_t t = static_cast<time_t>(epoch_seconds);
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  return std::string(buf, strftime(buf, sizeof buf, format, &local));
}

// online (seen within two heartbeat intervals), late (seen within the timeout), offline,
// or pending while the node is not verified.
std::string node_presence(bool verified, double age, const Options& o) {
  if (!verified) return "pending";
  if (age > o.node_timeout) return "offline";
  return age <= 2 * o.heartbeat_interval ? "online" : "late";
}

// What the worker reads on a restore: online while seen within the timeout.
std::string node_state(bool verified, double age, double timeout) {
  if (!verified) return "pending";
  return age <= timeout ? "online" : "offline";
}

// What a node is called until its owner names it: its id and the processor it has, else
// its graphics card, else its core count.
std::string built_name(int64_t id, std::string cpu, const std::string& gpu, int64_t cores) {
  for (std::string_view mark : {"(R)", "(TM)", "(tm)"})
    for (size_t at; (at = cpu.find(mark)) != std::string::npos;) cpu.erase(at, mark.size());
  std::string model = fmt::format("{}", fmt::join(split_blanks(cpu), " "));
  if (model.empty()) model = gpu != "Unknown" ? trim(gpu) : "";
  if (model.empty()) model = cores > 0 ? fmt::format("{} 核 CPU", cores) : "未知硬件";
  constexpr size_t MAX_MODEL = 40;
  if (code_point_count(model) > MAX_MODEL) model = take_code_points(model, MAX_MODEL - 1) + "…";
  return fmt::format("#{} · {}", id, model);
}

}  // namespace

double Platform::now() const {
  return opt_.clock ? opt_.clock() : wall_seconds();
}

template <class... Args>
Query Platform::node_query(const std::string& where, const Args&... args) {
  double now = this->now(), since = now - RATE_WINDOW;
  return db_.query(std::string(NODE_COLUMNS) + where, local_stamp(since), now, since, since, args...);
}

void Platform::note_sign_of_life(int64_t node) {
  double now = this->now(), last = 0;
  {
    auto q = db_.query("SELECT verified, last_seen FROM nodes WHERE id = ?", node);
    if (!q.next() || q.integer(0) == 0) return;
    last = q.real(1);
  }
  // A node seen again within the timeout was online all along; after a longer silence
  // its online time starts again now.
  double gap = now - last;
  bool continues = last > 0 && gap >= 0 && gap <= opt_.node_timeout;
  Transaction tx(db_);
  if (continues)
    db_.run(
        "UPDATE online_spans SET ended = ? WHERE id = (SELECT MAX(id) FROM online_spans WHERE node_id = ?)",
        now, node);
  if (!continues || db_.changes() == 0)
    db_.run("INSERT INTO online_spans (node_id, started, ended) VALUES (?, ?, ?)", node,
            continues ? last : now, now);
  db_.run("UPDATE nodes SET last_seen = ?, online_seconds = online_seconds + ? WHERE id = ?", now,
          continues ? gap : 0.0, node);
  tx.commit();
}

Json Platform::node_json(const Query& q) {
  double online = q.real("online_seconds"), earned = q.real("total_earnings");
  bool verified = q.integer("verified") != 0;
  double last_seen = q.real("last_seen");
  double age = std::max(0.0, now() - last_seen);
  double window_online = q.real("window_online");
  Json rate = window_online < MIN_RATE_ONLINE
                  ? Json()
                  : Json(round_half_away(q.real("window_earnings") / (window_online / 3600.0), 4));
  int64_t id = q.integer("id"), cores = q.integer("cpu_cores");
  std::string gpu = q.text("gpu_name");
  Json name = q.value("name"), cpu_model = q.value("cpu_model");
  std::string shown =
      name.is_string() ? name.get<std::string>() : built_name(id, q.text("cpu_model"), gpu, cores);
  return {{"id", id},
          {"gpu_name", gpu},
          {"status", node_state(verified, age, opt_.node_timeout)},
          {"hourly_rate", rate},
          {"total_earnings", round_half_away(earned, 6)},
          {"online_seconds", saturated_int(std::trunc(online))},
          {"tasks_completed", q.integer("tasks_completed")},
          {"cpu_cores", cores},
          {"ram_gb", q.real("ram_gb")},
          {"os_info", q.text("os_info")},
          {"device_type", q.text("device_type")},
          {"network_type", q.text("network_type")},
          {"last_heartbeat", q.value("last_heartbeat")},
          {"created_at", q.text("created_at")},
          {"name", name},
          {"display_name", shown},
          {"cpu_model", cpu_model},
          {"presence", node_presence(verified, age, opt_)},
          {"heartbeat_age", verified && last_seen > 0 ? Json(round_half_away(age, 1)) : Json()}};
}

Json Platform::my_devices(Ctx& c) {
  Json out = Json::array();
  auto q = node_query("WHERE user_id = ? ORDER BY id", c.user);
  while (q.next()) out.push_back(node_json(q));
  return out;
}

namespace {
constexpr const char* TRANSACTION_COLUMNS =
    "SELECT id, type, amount, description, created_at FROM transactions ";

Json transaction_json(const Query& q) {
  return {{"id", q.integer(0)},
          {"type", q.text(1)},
          {"amount", round_half_away(q.real(2), 6)},
          {"description", q.text(3)},
          {"created_at", q.text(4)}};
}
}  // namespace

Json Platform::my_earnings(Ctx& c) {
  Json out = Json::array();
  auto q =
      db_.query(std::string(TRANSACTION_COLUMNS) + "WHERE user_id = ? ORDER BY id DESC LIMIT 100", c.user);
  while (q.next()) out.push_back(transaction_json(q));
  return out;
}

// ---- nodes -------------------------------------------------------------------------

Json Platform::register_node(Ctx& c) {
  const Json& b = c.body();
  auto gpu = str_field(b, "gpu_name", 200, "Unknown");
  double cores = num_field(b, "cpu_cores", 0.0, MAX_CPU_CORES);
  double ram = num_field(b, "ram_gb", 0.0, MAX_RAM_GB);
  auto os = str_field(b, "os_info", 500, "");
  auto device_type = str_field(b, "device_type", 50, "pc");
  auto network = str_field(b, "network_type", 50, "unknown");
  auto hwid = str_field(b, "device_hwid", 200, "");
  if (cores < 0 || ram < 0) throw ApiError(422, "硬件参数不能为负数");

  auto code = random_code(6, "0123456789");
  auto now = local_iso_now();
  // A machine that registers again (same hardware id) keeps its node and its history.
  std::optional<Json> existing;
  if (!hwid.empty())
    existing = db_.scalar("SELECT id FROM nodes WHERE user_id = ? AND device_hwid = ?", c.user, hwid);
  std::string fingerprint =
      hwid.empty() ? random_hex(32) : sha256_hex("zelvo-node:" + std::to_string(c.user) + ":" + hwid);
  int64_t id;
  if (existing) {
    id = existing->get<int64_t>();
    db_.run(
        "UPDATE nodes SET gpu_name = ?, cpu_cores = ?, ram_gb = ?, os_info = ?, device_type = ?, "
        "network_type = ?, verify_code = ?, verified = 0 WHERE id = ?",
        gpu, static_cast<int64_t>(cores), ram, os, device_type, network, code, id);
  } else {
    db_.run(
        "INSERT INTO nodes (user_id, gpu_name, cpu_cores, ram_gb, os_info, device_type, "
        "network_type, device_hwid, fingerprint, verify_code, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        c.user, gpu, static_cast<int64_t>(cores), ram, os, device_type, network, hwid, fingerprint, code,
        now);
    id = db_.last_insert_id();
  }
  return {{"node_id", id}, {"verify_code", code}, {"fingerprint", fingerprint}, {"status", "pending"}};
}

namespace {
void require_node(Db& db, int64_t user, int64_t node) {
  if (!db.scalar("SELECT id FROM nodes WHERE id = ? AND user_id = ?", node, user))
    throw ApiError(404, "节点不存在");
}
}  // namespace

Json Platform::verify_node(Ctx& c, int64_t node) {
  require_node(db_, c.user, node);
  auto code = str_field(c.body(), "code", 100, std::nullopt);
  auto stored = db_.scalar("SELECT verify_code FROM nodes WHERE id = ?", node);
  if (!stored || stored->get<std::string>() != code) throw ApiError(400, "验证码错误");
  db_.run("UPDATE nodes SET verified = 1, last_seen = ?, last_heartbeat = ? WHERE id = ?", now(),
          local_iso_now(), node);
  return {{"success", true}, {"node_id", node}, {"status", "online"}};
}

Json Platform::node_status(Ctx& c, int64_t node, bool restoring) {
  if (restoring) {
    require_node(db_, c.user, node);
    offer_again(node, true);
  }
  auto q = node_query("WHERE id = ? AND user_id = ?", node, c.user);
  if (!q.next()) throw ApiError(404, "节点不存在");
  return node_json(q);
}

Json Platform::heartbeat(Ctx& c, int64_t node) {
  // Its presence and online time were counted when the request arrived, as for any
  // request of the node; the heartbeat adds its stamp and loads.
  auto verified = db_.scalar("SELECT verified FROM nodes WHERE id = ? AND user_id = ?", node, c.user);
  if (!verified) throw ApiError(404, "节点不存在");
  if (verified->get<int64_t>() == 0) throw ApiError(409, "节点尚未验证");
  const Json& b = c.body();
  double gpu = num_field(b, "gpu_load", 0.0, MAX_LOAD), cpu = num_field(b, "cpu_load", 0.0, MAX_LOAD);
  auto stamp = local_iso_now();
  Transaction tx(db_);
  db_.run("UPDATE nodes SET last_heartbeat = ? WHERE id = ?", stamp, node);
  db_.run("INSERT INTO heartbeats (node_id, gpu_load, cpu_load, created_at) VALUES (?, ?, ?, ?)", node, gpu,
          cpu, stamp);
  tx.commit();
  return {{"success", true}, {"status", "online"}};
}

// ---- tasks -------------------------------------------------------------------------

void Platform::offer_again(int64_t node, bool all) {
  // A task that went back keeps its accepted_at: its result is still taken (complete_task),
  // so a worker that was only slow loses nothing.
  db_.run(
      "UPDATE tasks SET status = 'assigned' WHERE status = 'accepted' AND (? = 0 OR node_id = ?) "
      "AND (? OR accepted_ts IS NULL OR accepted_ts <= ?)",
      node, node, all ? 1 : 0, now() - opt_.task_lease);
}

Json Platform::assigned_tasks(Ctx& c, int64_t node) {
  require_node(db_, c.user, node);
  offer_again(node, false);
  Json tasks = Json::array();
  auto q = db_.query(
      "SELECT id, type, model, created_at FROM tasks WHERE node_id = ? AND status = 'assigned' "
      "ORDER BY id LIMIT 20",
      node);
  while (q.next())
    tasks.push_back(
        {{"id", q.integer(0)}, {"type", q.text(1)}, {"model", q.text(2)}, {"created_at", q.text(3)}});
  return {{"node_id", node}, {"tasks", std::move(tasks)}};
}

Json Platform::get_task(Ctx& c, int64_t task) {
  auto q = db_.query(
      "SELECT id, type, model, prompt, status, node_id, created_at, accepted_at, completed_at, "
      "earnings, reward FROM tasks WHERE id = ? AND user_id = ?",
      task, c.user);
  if (!q.next()) throw ApiError(404, "任务不存在");
  return {{"id", q.integer(0)},      {"type", q.text(1)},         {"model", q.text(2)},
          {"prompt", q.text(3)},     {"status", q.text(4)},       {"node_id", q.integer(5)},
          {"created_at", q.text(6)}, {"accepted_at", q.value(7)}, {"completed_at", q.value(8)},
          {"earnings", q.value(9)},  {"reward", q.value(10)}};
}

namespace {
struct TaskRow {
  int64_t node;
  std::string status;
  std::string type;
  bool was_accepted;  // accepted once, even if offered again since
};
TaskRow load_task(Db& db, int64_t user, int64_t task) {
  auto q = db.query(
      "SELECT node_id, status, type, accepted_at IS NOT NULL FROM tasks WHERE id = ? AND user_id = ?", task,
      user);
  if (!q.next()) throw ApiError(404, "任务不存在");
  return {q.integer(0), q.text(1), q.text(2), q.integer(3) != 0};
}
}  // namespace

Json Platform::accept_task(Ctx& c, int64_t task) {
  auto t = load_task(db_, c.user, task);
  const Json* node = member(c.body(), "node_id");
  if (!node || id_text(*node) != std::to_string(t.node)) throw ApiError(403, "任务未分配给该节点");
  if (t.status != "assigned") throw ApiError(409, t.status == "completed" ? "任务已完成" : "任务已被接受");
  db_.run("UPDATE tasks SET status = 'accepted', accepted_at = ?, accepted_ts = ? WHERE id = ?",
          local_iso_now(), now(), task);
  return {{"success", true}, {"task_id", task}, {"status", "accepted"}};
}

Json Platform::complete_task(Ctx& c, int64_t task) {
  auto t = load_task(db_, c.user, task);
  if (t.status == "assigned" && !t.was_accepted) throw ApiError(409, "任务尚未被接受");
  if (t.status == "completed") throw ApiError(409, "任务已完成");
  const Json& b = c.body();
  double cost = num_field(b, "actual_cost", std::nullopt, MAX_TASK_COST);
  double duration = num_field(b, "duration_seconds", 0.0, MAX_TASK_SECONDS);
  if (cost < 0 || duration < 0) throw ApiError(422, "actual_cost 和 duration_seconds 不能为负数");
  const Json* result = member(b, "result");
  std::optional<std::string> result_text;
  if (result && result->is_string())
    result_text = result->get<std::string>();
  else if (result && !result->is_null())
    result_text = result->dump(-1, ' ', false, Json::error_handler_t::replace);

  // The platform pays what it set when it assigned the task; the cost and duration that
  // the node reports are kept for display and move no money.
  auto reward = db_.scalar("SELECT reward FROM tasks WHERE id = ?", task);
  double earnings = reward && reward->is_number()
                        ? reward->get<double>()
                        : round_half_away(task_price(t.type) * opt_.platform_rate, 6);
  auto now = local_iso_now();
  Transaction tx(db_);
  db_.run(
      "UPDATE tasks SET status = 'completed', completed_at = ?, actual_cost = ?, "
      "duration_seconds = ?, result = ?, earnings = ? WHERE id = ? AND status != 'completed'",
      now, cost, duration, result_text, earnings, task);
  if (db_.changes() != 1) throw ApiError(409, "任务已完成");
  db_.run("UPDATE nodes SET total_earnings = total_earnings + ? WHERE id = ?", earnings, t.node);
  db_.run("UPDATE users SET credit_balance = credit_balance + ? WHERE id = ?", earnings, c.user);
  db_.run(
      "INSERT INTO transactions (user_id, type, amount, description, created_at) "
      "VALUES (?, 'earning', ?, ?, ?)",
      c.user, earnings, fmt::format("任务 #{} ({}) 收益", task, t.type), now);
  tx.commit();
  auto balance = db_.scalar("SELECT credit_balance FROM users WHERE id = ?", c.user);
  return {{"success", true},
          {"task_id", task},
          {"earnings", earnings},
          {"balance", round_half_away(balance ? balance->get<double>() : 0.0, 6)}};
}

// ---- the web console ---------------------------------------------------------------

namespace {

constexpr size_t MAX_NODE_NAME = 64;
constexpr size_t MAX_CPU_MODEL = 200;

// A text member that may be given as null to clear it: nullopt when absent, an empty text
// for null or blanks, else the trimmed text without control characters.
std::optional<std::string> clearable_text(const Json& body, const char* key, size_t max_chars) {
  const Json* v = member(body, key);
  if (!v) return std::nullopt;
  if (v->is_null()) return std::string();
  auto text = trim(str_field(body, key, max_chars, std::nullopt));
  if (printable(text) != text || contains(text, "\n") || contains(text, "\t"))
    throw ApiError(422, fmt::format("字段 {} 不能包含控制字符", key));
  return text;
}

// A positive whole number from the query, or `fallback` when it is absent.
int64_t page_param(const Platform::Ctx& c, const char* key, int64_t fallback, int64_t max) {
  auto text = c.param(key);
  if (!text) return fallback;
  auto v = is_digits(*text) && text->size() <= 9 ? std::stoll(*text) : 0;
  if (v < 1 || v > max) throw ApiError(422, fmt::format("参数 {} 应为 1 到 {} 之间的整数", key, max));
  return v;
}

}  // namespace

Json Platform::update_node(Ctx& c, int64_t node) {
  require_node(db_, c.user, node);
  const Json& b = c.body();
  auto name = clearable_text(b, "name", MAX_NODE_NAME);
  auto cpu = clearable_text(b, "cpu_model", MAX_CPU_MODEL);
  if (!name && !cpu) throw ApiError(422, "缺少字段 name 或 cpu_model");
  auto null_if_empty = [](const std::optional<std::string>& v) { return v && v->empty() ? std::nullopt : v; };
  Transaction tx(db_);
  if (name) db_.run("UPDATE nodes SET name = ? WHERE id = ?", null_if_empty(name), node);
  if (cpu) db_.run("UPDATE nodes SET cpu_model = ? WHERE id = ?", null_if_empty(cpu), node);
  tx.commit();
  return node_status(c, node);
}

Json Platform::remove_node(Ctx& c, int64_t node) {
  require_node(db_, c.user, node);
  // The node's tasks and heartbeats go with it; the account's transactions and balance,
  // which hold what it earned, stay.
  Transaction tx(db_);
  db_.run("DELETE FROM heartbeats WHERE node_id = ?", node);
  db_.run("DELETE FROM online_spans WHERE node_id = ?", node);
  db_.run("DELETE FROM tasks WHERE node_id = ?", node);
  db_.run("DELETE FROM nodes WHERE id = ?", node);
  tx.commit();
  return {{"success", true}, {"node_id", node}};
}

Json Platform::earnings_history(Ctx& c) {
  // Buckets by the local time stamps' own text: an hour is its first 13 characters
  // (2026-12-15T14), a day its first 10. The latest bucket is the current one.
  double now = wall_seconds();
  auto series = [&](int count, size_t key_chars, auto key_of, const char* start_suffix) {
    std::vector<std::string> keys;
    for (int i = count - 1; i >= 0; --i) {
      auto key = key_of(i);
      if (keys.empty() || keys.back() != key) keys.push_back(key);
    }
    std::map<std::string, std::pair<double, int64_t>> sums;
    auto q = db_.query(
        "SELECT substr(created_at, 1, ?), SUM(amount), COUNT(*) FROM transactions "
        "WHERE user_id = ? AND type = 'earning' AND created_at >= ? GROUP BY 1",
        static_cast<int64_t>(key_chars), c.user, keys.front());
    while (q.next()) sums[q.text(0)] = {q.real(1), q.integer(2)};
    Json out = Json::array();
    for (const auto& key : keys) {
      auto [amount, n] = sums[key];
      out.push_back({{"start", key + start_suffix}, {"amount", round_half_away(amount, 6)}, {"count", n}});
    }
    return out;
  };
  Json hourly = series(
      24, 13, [&](int i) { return local_stamp(now - i * 3600.0, "%Y-%m-%dT%H"); }, ":00:00");
  // Days are stepped from local noon, so that a day of 23 or 25 hours is still one day.
  Json daily = series(
      30, 10,
      [&](int i) {
        time_t t = static_cast<time_t>(now);
        tm day{};
        localtime_r(&t, &day);
        day.tm_hour = 12;
        day.tm_min = day.tm_sec = 0;
        day.tm_mday -= i;
        day.tm_isdst = -1;
        return local_stamp(static_cast<double>(mktime(&day)), "%Y-%m-%d");
      },
      "");
  return {{"hourly", std::move(hourly)}, {"daily", std::move(daily)}};
}

Json Platform::transactions_page(Ctx& c) {
  int64_t page = page_param(c, "page", 1, 1'000'000);
  int64_t per_page = page_param(c, "per_page", 20, 100);
  auto total = db_.scalar("SELECT COUNT(*) FROM transactions WHERE user_id = ?", c.user)->get<int64_t>();
  Json list = Json::array();
  auto q = db_.query(std::string(TRANSACTION_COLUMNS) + "WHERE user_id = ? ORDER BY id DESC LIMIT ? OFFSET ?",
                     c.user, per_page, (page - 1) * per_page);
  while (q.next()) list.push_back(transaction_json(q));
  return {{"transactions", std::move(list)},
          {"total", total},
          {"page", page},
          {"per_page", per_page},
          {"pages", (total + per_page - 1) / per_page}};
}

// ---- the task generator -------------------------------------------------------------

int Platform::generate_tasks() {
  offer_again(0, false);
  std::vector<std::pair<int64_t, int64_t>> due;
  {
    auto q = db_.query(
        "SELECT id, user_id FROM nodes WHERE verified = 1 AND last_seen >= ? AND "
        "(SELECT COUNT(*) FROM tasks WHERE tasks.node_id = nodes.id AND status = 'assigned') < ? "
        "ORDER BY id",
        now() - opt_.node_timeout, static_cast<int64_t>(opt_.max_queued_tasks));
    while (q.next()) due.emplace_back(q.integer(0), q.integer(1));
  }
  for (auto [node, user] : due) create_task(node, user);
  return static_cast<int>(due.size());
}

void Platform::create_task(int64_t node, int64_t user) {
  static const std::vector<std::string> models = {"demo-llm-7b", "demo-llm-13b", "demo-coder-7b"};
  static const std::vector<std::string> prompts = {
      "用三句话解释什么是分布式计算。",
      "Summarise the benefits of sharing idle GPUs in one paragraph.",
      "写一首关于夜晚机房的短诗。",
      "列出五个提高 Python 程序性能的方法，并简要说明原因。",
      "Translate to English: 今天的任务已经全部完成，节点运行稳定。",
      "给出一个判断素数的高效算法，并分析它的时间复杂度。",
      "What is the difference between latency and throughput?",
      "为一家小型咖啡店写一段五十字以内的开业宣传语。",
  };
  static const std::vector<std::string> other_types = {"render", "transcode", "embedding"};

  int total = 0;
  for (auto& [type, weight] : opt_.task_mix) total += weight;
  if (total <= 0) return;
  int pick = static_cast<int>(rng_() % static_cast<uint64_t>(total));
  std::string type = opt_.task_mix.front().first;
  for (auto& [t, weight] : opt_.task_mix) {
    if (pick < weight) {
      type = t;
      break;
    }
    pick -= weight;
  }

  std::string model, prompt;
  if (type == "inference" || type == "chat") {
    model = type == "chat" ? "demo-chat-7b" : models[rng_() % models.size()];
    prompt = prompts[rng_() % prompts.size()];
  } else if (type == "compute") {
    Json p;
    if (rng_() % 2 == 0)
      p = {{"workload", "hash"},
           {"iterations", 50000 + static_cast<int64_t>(rng_() % 250000)},
           {"data", fmt::format("block-{}", rng_() % 100000)}};
    else
      p = {{"workload", "pi"}, {"iterations", 10000 + static_cast<int64_t>(rng_() % 90000)}};
    prompt = p.dump();
  } else if (type == "benchmark") {
    prompt = "";
  } else {
    if (type == "other") type = other_types[rng_() % other_types.size()];
    prompt = fmt::format("{} job {}", type, rng_() % 100000);
  }
  db_.run(
      "INSERT INTO tasks (user_id, node_id, type, model, prompt, status, created_at, reward) "
      "VALUES (?, ?, ?, ?, ?, 'assigned', ?, ?)",
      user, node, type, model, prompt, local_iso_now(),
      round_half_away(task_price(type) * opt_.platform_rate, 6));
}

double Platform::task_price(const std::string& type) const {
  for (auto [name, price] : TASK_PRICES)
    if (type == name) return price;
  return OTHER_TASK_PRICE;
}

}  // namespace zelvo::devserver
