#include "api/session.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "api/answer.h"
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

using Kind = RequestFailed::Kind;

[[noreturn]] void fail(std::string_view why) {
  throw RequestFailed(Kind::failed, std::string(why));
}

// The body of an answer to read, else RequestFailed.
std::string checked_body(const Session& session, Call call) {
  if (std::string problem = url_problem(session.server + call.path); !problem.empty()) fail(problem);
  Reading reading;
  try {
    reading = read_answer(exchange(session, std::move(call)), COMMAND_ANSWERS);
  } catch (const http::ConnectError& e) {
    throw RequestFailed(Kind::unreachable, e.what(), session.server);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  if (reading.answered()) return std::move(reading.text);
  throw RequestFailed(reading.kind == Reading::Kind::refused ? Kind::refused : Kind::failed, reading.text);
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

}  // namespace zelvo::api
