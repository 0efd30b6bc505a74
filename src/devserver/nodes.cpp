// The nodes of the platform: registration and verification, heartbeats, presence and
// online time, and what the console changes of a node.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/text.h"
#include "devserver/crypto.h"
#include "devserver/detail.h"
#include "devserver/platform.h"

namespace zelvo::devserver {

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

// What the console may set of a node.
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

}  // namespace

void require_node(Db& db, int64_t user, int64_t node) {
  if (!db.scalar("SELECT id FROM nodes WHERE id = ? AND user_id = ?", node, user))
    throw ApiError(404, "节点不存在");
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

}  // namespace zelvo::devserver
