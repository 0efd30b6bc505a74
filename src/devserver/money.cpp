// The money of the platform: earnings and transactions, and the workshop points bought
// with it (top-ups and their payment page).
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "devserver/crypto.h"
#include "devserver/detail.h"
#include "devserver/messages.h"
#include "devserver/platform.h"

namespace zelvo::devserver {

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

namespace {
// A positive whole number from the query, or `fallback` when it is absent.
int64_t page_param(const Platform::Ctx& c, const char* key, int64_t fallback, int64_t max) {
  auto text = c.param(key);
  if (!text) return fallback;
  auto v = is_digits(*text) && text->size() <= 9 ? std::stoll(*text) : 0;
  if (v < 1 || v > max) throw ApiError(422, fmt::format("参数 {} 应为 1 到 {} 之间的整数", key, max));
  return v;
}

}  // namespace

Json Platform::my_earnings(Ctx& c) {
  Json out = Json::array();
  auto q =
      db_.query(std::string(TRANSACTION_COLUMNS) + "WHERE user_id = ? ORDER BY id DESC LIMIT 100", c.user);
  while (q.next()) out.push_back(transaction_json(q));
  return out;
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

Json Platform::points(Ctx& c) {
  auto q = db_.query("SELECT points, points_used, points_earned FROM users WHERE id = ?", c.user);
  if (!q.next()) throw ApiError(401, "用户不存在");
  return {{"points", round_half_away(q.real(0), 2)},
          {"total_used", round_half_away(q.real(1), 2)},
          {"total_earned", round_half_away(q.real(2), 2)}};
}

Json Platform::buy(Ctx& c) {
  double amount = num_field(c.body(), "amount", std::nullopt, MAX_TOP_UP);
  if (amount <= 0) throw ApiError(422, "充值金额必须大于0");
  auto code = random_code(16, "0123456789abcdefghijklmnopqrstuvwxyz");
  auto now = local_iso_now();
  if (amount > opt_.buy_limit) {
    // Large top-ups go through payment: the order waits on its payment page.
    db_.run(
        "INSERT INTO orders (user_id, code, amount, status, created_at) VALUES (?, ?, ?, "
        "'pending', ?)",
        c.user, code, amount, now);
    return {{"status", "pending"},
            {"order_id", db_.last_insert_id()},
            {"amount", amount},
            {"pay_url", public_url_ + "/pay/" + code}};
  }
  Transaction tx(db_);
  db_.run("INSERT INTO orders (user_id, code, amount, status, created_at) VALUES (?, ?, ?, 'paid', ?)",
          c.user, code, amount, now);
  int64_t order = db_.last_insert_id();
  db_.run("UPDATE users SET points = points + ?, points_earned = points_earned + ? WHERE id = ?", amount,
          amount, c.user);
  tx.commit();
  auto left = db_.scalar("SELECT points FROM users WHERE id = ?", c.user);
  double balance = round_half_away(left ? left->get<double>() : 0.0, 2);
  return {{"status", "paid"}, {"order_id", order}, {"amount", amount}, {"balance", balance}};
}

namespace {
// An order's state as the payment page says it.
std::string order_state(const std::string& status) {
  if (status == "pending") return messages::ORDER_PENDING;
  if (status == "paid") return messages::ORDER_PAID;
  return status;
}
}  // namespace

Reply Platform::pay_page(const std::string& code) {
  auto q = db_.query("SELECT amount, status, created_at FROM orders WHERE code = ?", code);
  if (!q.next()) return html_page(404, "订单不存在", "<h1>订单不存在</h1>\n");
  return html_page(200, "积分充值",
                   "<h1>积分充值</h1>\n<p>订单号: " + html_escape(code) +
                       "</p>\n<p>金额: " + html_escape(fmt::format("{:.2f}", q.real(0))) +
                       " 积分</p>\n<p>状态: " + html_escape(order_state(q.text(1))) +
                       "</p>\n<p>这是本地开发服务的演示支付页，不会产生真实扣款。</p>\n");
}

}  // namespace zelvo::devserver
