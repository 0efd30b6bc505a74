// The tasks of the platform: the generator that hands them out, the pool a node polls,
// leases, acceptance and completion, which pays.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "devserver/detail.h"
#include "devserver/platform.h"

namespace zelvo::devserver {

namespace {

// What each task type pays, in units of task cost (the platform rate turns them into
// yuan): about what a typical run of the type costs.
const std::pair<const char*, double> TASK_PRICES[] = {
    {"inference", 0.001},
    {"chat", 0.001},
    {"compute", 0.0002},
    {"benchmark", 0.0002},
};
constexpr double OTHER_TASK_PRICE = 0.0002;

// The ids that come in a body may be numbers or their decimal text.
std::string id_text(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_string()) return v.get<std::string>();
  return {};
}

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
