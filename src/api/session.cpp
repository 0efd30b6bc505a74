#include "api/session.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/console.h"
#include "base/exit_status.h"
#include "base/text.h"
#include "base/url.h"

namespace zelvo::api {

namespace {

// Only http and https with a host name can be asked; anything else is a broken setting,
// not a server that could not be reached.
std::string url_problem(std::string_view url) {
  size_t rest = starts_with_ignoring_case(url, "http://")    ? 7
                : starts_with_ignoring_case(url, "https://") ? 8
                                                             : 0;
  if (rest == 0) return fmt::format("无效的地址 '{}': 协议不是 http 或 https", url);
  if (rest == url.size() || std::string_view("/?#:").find(url[rest]) != std::string_view::npos)
    return fmt::format("无效的地址 '{}': 缺少主机名", url);
  return {};
}

void print_failure(std::string_view why) {
  console::out().print("[red]❌ 请求失败: {}[/]", why);
}

// What an answer that is no answer says: a redirect (its body answers nothing) or an
// error status. Nothing for an answer to read; JsonError for an error body that is JSON
// but not an object. A gateway's HTML or text page says no more than its status.
std::optional<std::string> refusal(const http::Response& resp) {
  if (http::is_redirect(resp.status)) return http::describe_redirect(resp);
  if (resp.status < 400) return std::nullopt;
  const std::optional<Json> parsed = try_parse_json(resp.body);
  if (!parsed) return fmt::format("HTTP {}", resp.status);
  const Json& body = *parsed;
  if (!body.is_object()) throw JsonError(fmt::format("HTTP {} 的错误应答不是 JSON 对象", resp.status));
  const Json* detail = member(body, "detail");
  return detail ? text_form(*detail) : resp.body;
}

// The body of an answer to read, else the failure reported and exit status 1.
std::string checked_body(const Session& session, Call call) {
  try {
    if (std::string problem = url_problem(session.server + call.path); !problem.empty()) {
      print_failure(problem);
    } else {
      http::Response resp = exchange(session, std::move(call));
      std::optional<std::string> why = refusal(resp);
      if (!why) return std::move(resp.body);
      console::out().print("[red]❌ API错误: {}[/]", *why);
    }
  } catch (const http::ConnectError& e) {
    console::out().print("[red]❌ 无法连接到服务器: {}[/]", session.server);
    console::out().print("[dim]   原因: {}[/]", e.what());
  } catch (const std::exception& e) {
    print_failure(e.what());
  }
  throw ExitStatus{1};
}

Json parsed(const std::string& body) {
  try {
    return parse_json(body);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

}  // namespace

Session require_login(const LoginNeed& need) {
  store::Login login = store::load_login();
  Session session{std::move(login.server), std::move(login.token), std::move(login.username),
                  std::move(login.upstream)};
  if (need.server) {
    if (session.server.empty()) session.server = std::move(login.server_url);
    session.server = url::without_trailing_slashes(std::move(session.server));
  }
  if (session.token.empty() || (need.server && session.server.empty())) {
    console::out().print(console::markup(need.refusal));
    throw ExitStatus{1};
  }
  return session;
}

http::Response exchange(const Session& session, Call call) {
  http::Request req;
  req.method = std::move(call.method);
  req.url = session.server + call.path;
  if (call.bearer) req.headers.emplace_back("Authorization", "Bearer " + session.token);
  if (call.json_body) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(call.body);
  return http::fetch(std::move(req), http::Timeouts::all(call.timeout));
}

Json get(const Session& session, const std::string& path) {
  return parsed(get_body(session, path));
}

Json post(const Session& session, const std::string& path, const Json& body) {
  const bool none = body.is_null() || (body.is_structured() && body.empty());
  return parsed(checked_body(session, {.method = "POST",
                                       .path = path,
                                       .body = none ? "{}" : dump_line(body, false),
                                       .timeout = POST_TIMEOUT}));
}

std::string get_body(const Session& session, const std::string& path) {
  return checked_body(session, {.path = path});
}

JsonList get_list(const Session& session, const std::string& path,
                  std::initializer_list<std::string_view> keys) {
  std::string body = get_body(session, path);
  try {
    return read_json_list(std::move(body), keys);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

void fail(std::string_view why) {
  print_failure(why);
  throw ExitStatus{1};
}

}  // namespace zelvo::api
