// The request layer: stored login, login check, and one blocking JSON request. A failed
// request is reported in one line and ends the command with exit status 1, so that no
// command goes on to show an empty answer, zero figures or success after it.
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/exit_status.h"
#include "base/text.h"
#include "forge/portal.h"
#include "store/files.h"

namespace zelvo::forge {

namespace {

// Absent, null or the empty string (nlohmann's empty() is false for every string).
bool empty_value(const Json* v) {
  return !v || v->is_null() || *v == "";
}

std::string value_text(const Json* v) {
  return empty_value(v) ? std::string() : text_form(*v);
}

// Only http and https with a host name can be asked; anything else is a broken setting,
// not a server that could not be reached.
std::string url_problem(std::string_view url) {
  size_t rest = starts_with_ignoring_case(url, "http://")    ? 7
                : starts_with_ignoring_case(url, "https://") ? 8
                                                             : 0;
  if (rest == 0) return fmt::format("invalid URL '{}': the scheme is not http or https", url);
  if (rest == url.size() || std::string_view("/?#:").find(url[rest]) != std::string_view::npos)
    return fmt::format("invalid URL '{}': no host name", url);
  return {};
}

void request_failed(std::string_view error) {
  console::out().print("[red]❌ 请求失败: {}[/]", error);
}

// Whether the answer is one to read; an error status has been reported otherwise. A
// redirect is an error too: it is not followed, and its body is no answer to the request.
bool handle_response(const http::Response& resp) {
  if (http::is_redirect(resp.status)) {
    console::out().print("[red]❌ API错误: {}[/]", http::describe_redirect(resp));
    return false;
  }
  if (resp.status >= 400) {
    std::string detail;
    if (resp.body.empty()) {
      detail = fmt::format("HTTP {}", resp.status);
    } else {
      Json body = parse_json(resp.body);
      if (!body.is_object()) throw JsonError("the error answer is not a JSON object: " + resp.body);
      const Json* d = member(body, "detail");
      detail = d ? text_form(*d) : resp.body;
    }
    console::out().print("[red]❌ API错误: {}[/]", detail);
    return false;
  }
  return true;
}

// One request, its answer's body read by `read`.
template <typename Read>
auto send(const Json& config, std::string method, const std::string& path, std::optional<std::string> body,
          std::chrono::seconds timeout, Read read) -> decltype(read(std::string())) {
  const std::string base = base_url(config);
  http::Request req;
  req.method = std::move(method);
  req.url = base + path;
  req.headers = api_headers(config);
  req.body = std::move(body);
  try {
    if (std::string problem = url_problem(req.url); !problem.empty()) {
      request_failed(problem);
    } else if (http::Response resp = http::fetch(std::move(req), http::Timeouts::all(timeout));
               handle_response(resp)) {
      return read(std::move(resp.body));
    }
  } catch (const http::ConnectError& e) {
    console::out().print("[red]❌ 无法连接到服务器: {}[/]", base);
    console::out().print("[dim]   原因: {}[/]", e.what());
  } catch (const std::exception& e) {
    request_failed(e.what());
  }
  throw ExitStatus{1};
}

Json read_value(std::string body) {
  return parse_json(body);
}

}  // namespace

Json require_auth() {
  Json config = store::load_config();
  store::StoredLogin login = store::stored_login(config);
  // The workshop also needs a server, and takes `server_url` when `server` is empty.
  std::string server = !login.server.empty() ? login.server : login.server_url;
  if (!login.logged_in() || server.empty()) {
    console::out().print("[bold red]❌ 未登录！请先运行 [cyan]zelvo login[/][/]");
    throw ExitStatus{1};
  }
  config["server_url"] = server;
  return config;
}

http::Headers api_headers(const Json& config) {
  return {{"Authorization", "Bearer " + value_text(member(config, "token"))},
          {"Content-Type", "application/json"}};
}

std::string base_url(const Json& config) {
  std::string base = value_text(member(config, "server_url"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Json api_get(const Json& config, const std::string& path) {
  return send(config, "GET", path, std::nullopt, GET_TIMEOUT, read_value);
}

JsonList api_get_list(const Json& config, const std::string& path,
                      std::initializer_list<std::string_view> keys) {
  return send(config, "GET", path, std::nullopt, GET_TIMEOUT,
              [keys](std::string body) { return read_json_list(std::move(body), keys); });
}

Json api_post(const Json& config, const std::string& path, const Json& body) {
  // A body that is left out or empty still goes as an object.
  const bool none = body.is_null() || (body.is_structured() && body.empty());
  return send(config, "POST", path, none ? "{}" : dump_line(body, false), POST_TIMEOUT, read_value);
}

}  // namespace zelvo::forge
