// The worker's asynchronous client of the platform service: one method per endpoint, JSON
// requests with the bearer token, one keep-alive connection pool for the whole run of the
// worker.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/answer.h"
#include "api/records.h"
#include "base/http_client.h"
#include "base/json.h"
#include "store/files.h"

namespace zelvo::api {

class ApiClient {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30000};

  // Makes no request and needs no running event loop: the HTTP client is made on the
  // executor of the first request.
  ApiClient(std::string base_url, std::string token, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // The endpoints. Ids go into paths percent-encoded, so that a "/", "?" or line end from
  // the platform cannot change the request. Where an answer is said to be an object, any
  // other answer fails with MalformedResponseError.

  // The node's record, an object.
  boost::asio::awaitable<NodeRecord> node_status(const store::NodeId& node);
  // Registers this machine (`machine`: its hardware); the answer, an object that names
  // a usable node id.
  boost::asio::awaitable<Registration> register_node(Json machine);
  boost::asio::awaitable<void> verify_node(const store::NodeId& node, Json code);
  boost::asio::awaitable<void> heartbeat(const store::NodeId& node, Json gpu_load, double cpu_load);
  // The tasks the platform assigned to the node, unchecked: the caller counts any answer
  // as a poll that reached the platform before it looks at it (read_assigned_tasks).
  boost::asio::awaitable<http::Response> assigned_tasks(const store::NodeId& node);
  // The task, an object.
  boost::asio::awaitable<Task> task(const Json& task_id);
  boost::asio::awaitable<void> accept_task(const Json& task_id, const store::NodeId& node);
  // Reports a task's result; the answer, an object.
  boost::asio::awaitable<Receipt> complete_task(const Json& task_id, Completion completion);

  // `path` begins with "/" and is appended to base_url as it is.
  boost::asio::awaitable<Json> get(std::string path);
  // An absent or empty body is sent as {}.
  boost::asio::awaitable<Json> post(std::string path, std::optional<Json> body = std::nullopt);

  // Closes the pooled connections; every later request fails with http::TransportError.
  void close();
  bool closed() const { return closed_; }

  const std::string& base_url() const { return base_url_; }
  const http::Headers& headers() const { return headers_; }

 private:
  boost::asio::awaitable<Json> send(std::string method, std::string path, std::optional<std::string> body);
  boost::asio::awaitable<http::Response> exchange(std::string method, std::string path,
                                                  std::optional<std::string> body);

  std::string base_url_;
  std::string token_;
  http::Headers headers_;
  http::Timeouts timeouts_;
  std::unique_ptr<http::Client> client_;
  bool closed_ = false;
};

// The JSON-first rule applied to one response: the parsed body, or MalformedResponseError /
// PlatformError. Public so that it can be checked without a network.
Json interpret_response(const http::Response& response);

// The `tasks` list of an answer to assigned_tasks. Fails as
// interpret_response does, and with MalformedResponseError when the answer is not an
// object or its `tasks` is there but not a list; without `tasks` the list is empty.
// `reached` is called once the answer is known to be JSON with a status below 300, before
// its shape is looked at.
Assignments read_assigned_tasks(http::Response response, const std::function<void()>& reached);

}  // namespace zelvo::api
