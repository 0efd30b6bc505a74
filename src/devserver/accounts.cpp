// The accounts of the platform: users, their passwords and login tokens, and who is asking.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "devserver/crypto.h"
#include "devserver/detail.h"
#include "devserver/platform.h"

namespace zelvo::devserver {

namespace {

// A password hash to check against when the user does not exist, so that a wrong user
// name takes as long to refuse as a wrong password.
const std::string& dummy_hash() {
  static const std::string h = hash_password("no such user");
  return h;
}

// The stored form of the bearer token in an Authorization header.
std::string token_hash(const std::string& header) {
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size() || !starts_with_ignoring_case(header, scheme))
    throw ApiError(401, "未提供认证令牌");
  return sha256_hex(std::string_view(header).substr(scheme.size()));
}

ApiError too_many_logins(int64_t wait) {
  ApiError refused(429, fmt::format("登录失败次数过多，请 {} 秒后再试", wait));
  refused.headers = {{"Retry-After", std::to_string(wait)}};
  return refused;
}

}  // namespace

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

}  // namespace zelvo::devserver
