#include "api/client.h"

#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "api/messages.h"
#include "api/paths.h"
#include "base/url.h"

namespace zelvo::api {

namespace asio = boost::asio;

namespace {

Json object(Json answer, const char* what) {
  if (!answer.is_object()) throw MalformedResponseError(what);
  return answer;
}

}  // namespace

ApiClient::ApiClient(std::string base_url, std::string token, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), token_(std::move(token)), timeouts_(http::Timeouts::all(timeout)) {
  base_url_ = url::without_trailing_slashes(std::move(base_url_));
  headers_ = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
}

ApiClient::~ApiClient() = default;

asio::awaitable<Json> ApiClient::get(std::string path) {
  return send("GET", std::move(path), std::nullopt);
}

asio::awaitable<Json> ApiClient::post(std::string path, std::optional<Json> body) {
  Json payload = body && !body->is_null() && !body->empty() ? std::move(*body) : Json::object();
  return send("POST", std::move(path), dump_line(payload, false));
}

asio::awaitable<NodeRecord> ApiClient::node_status(const store::NodeId& node) {
  Json answer = co_await get(path::node(node.json(), "/status"));
  co_return NodeRecord::read(object(std::move(answer), msg::NODE_STATUS_NOT_OBJECT));
}

asio::awaitable<Registration> ApiClient::register_node(Json machine) {
  Json answer = co_await post(path::REGISTER, std::move(machine));
  co_return Registration::read(object(std::move(answer), msg::REGISTRATION_NOT_OBJECT));
}

asio::awaitable<void> ApiClient::verify_node(const store::NodeId& node, Json code) {
  Json body{{"code", std::move(code)}};
  co_await post(path::node(node.json(), "/verify"), std::move(body));
}

asio::awaitable<void> ApiClient::heartbeat(const store::NodeId& node, Json gpu_load, double cpu_load) {
  Json body{{"gpu_load", std::move(gpu_load)}, {"cpu_load", cpu_load}};
  co_await post(path::node(node.json(), "/heartbeat"), std::move(body));
}

asio::awaitable<http::Response> ApiClient::assigned_tasks(const store::NodeId& node) {
  return exchange("GET", path::assigned(node.json()), std::nullopt);
}

asio::awaitable<Task> ApiClient::task(const Json& task_id) {
  Json answer = co_await get(path::task(task_id));
  co_return Task::read(object(std::move(answer), msg::TASK_NOT_OBJECT));
}

asio::awaitable<void> ApiClient::accept_task(const Json& task_id, const store::NodeId& node) {
  Json body{{"node_id", node.json()}};
  co_await post(path::task(task_id, "/accept"), std::move(body));
}

asio::awaitable<Receipt> ApiClient::complete_task(const Json& task_id, Completion completion) {
  Json answer = co_await post(path::task(task_id, "/complete"), completion.to_json());
  co_return Receipt::read(object(std::move(answer), msg::COMPLETION_NOT_OBJECT));
}

void ApiClient::close() {
  closed_ = true;
  if (client_) client_->close();
}

asio::awaitable<Json> ApiClient::send(std::string method, std::string path, std::optional<std::string> body) {
  http::Response response = co_await exchange(std::move(method), std::move(path), std::move(body));
  co_return interpret_response(response);
}

asio::awaitable<http::Response> ApiClient::exchange(std::string method, std::string path,
                                                    std::optional<std::string> body) {
  if (closed_) throw http::TransportError(msg::CLIENT_CLOSED);
  if (!client_) client_ = std::make_unique<http::Client>(co_await asio::this_coro::executor, timeouts_, true);
  http::Request req{std::move(method), base_url_ + path, headers_, std::move(body)};
  co_return co_await client_->request(std::move(req));
}

Json interpret_response(const http::Response& response) {
  Reading reading = read_answer(response, WORKER_ANSWERS);
  if (!reading.answered()) throw_unanswered(reading);
  try {
    return parse_json(reading.text);
  } catch (const JsonError& e) {
    throw MalformedResponseError(e.what());
  }
}

}  // namespace zelvo::api

namespace zelvo::api {

namespace {

// The kind of the top-level member "tasks" of a JSON text, found without building the
// value: the list may be long.
class TasksKind : public nlohmann::json_sax<Json> {
 public:
  enum Kind { Absent, List, Other };
  Kind kind = Absent;
  bool top_is_object = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    at_tasks_ = depth_ == 1 && name == "tasks";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar() {
    take(false);
    return true;
  }
  bool open(bool array) {
    if (depth_ == 0) top_is_object = !array;
    take(array);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  void take(bool array) {
    if (depth_ == 1 && at_tasks_ && kind == Absent) kind = array ? List : Other;
    at_tasks_ = false;
  }
  int depth_ = 0;
  bool at_tasks_ = false;
};

}  // namespace

Assignments read_assigned_tasks(http::Response response, const std::function<void()>& reached) {
  Reading reading = read_answer(std::move(response), WORKER_ANSWERS);
  if (!reading.answered()) throw_unanswered(reading);
  // The list reader counts anything that is not a list as an empty one, so the kind of
  // `tasks` is looked at first, in a pass that builds nothing.
  TasksKind kind;
  const bool valid = Json::sax_parse(reading.text, &kind);
  JsonList list;
  try {
    list = read_json_list(std::move(reading.text), {"tasks"});
  } catch (const JsonError& e) {
    throw MalformedResponseError(e.what());
  }
  reached();
  if (!valid || !kind.top_is_object) throw MalformedResponseError(msg::TASK_LIST_NOT_OBJECT);
  if (kind.kind == TasksKind::Other) throw MalformedResponseError(msg::TASK_LIST_NOT_ARRAY);
  return Assignments(std::move(list));
}

}  // namespace zelvo::api
