#include "worker/api_client.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

namespace zelvo::worker {

namespace asio = boost::asio;

bool is_connection_failure(const std::exception& e) {
  return dynamic_cast<const http::ConnectError*>(&e) != nullptr ||
         dynamic_cast<const http::TimeoutError*>(&e) != nullptr;
}

ApiClient::ApiClient(std::string base_url, std::string token, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), token_(std::move(token)), timeouts_(http::Timeouts::all(timeout)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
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

void ApiClient::close() {
  closed_ = true;
  if (client_) client_->close();
}

asio::awaitable<Json> ApiClient::send(std::string method, std::string path, std::optional<std::string> body) {
  if (closed_) throw http::TransportError("the platform client is closed");
  if (!client_) client_ = std::make_unique<http::Client>(co_await asio::this_coro::executor, timeouts_, true);
  http::Request req{std::move(method), base_url_ + path, headers_, std::move(body)};
  http::Response response = co_await client_->request(std::move(req));
  co_return interpret_response(response);
}

Json interpret_response(const http::Response& response) {
  // Redirects are not followed, so a 3xx answer is no answer to the request.
  if (http::is_redirect(response.status))
    throw PlatformError(response.status, http::describe_redirect(response));
  Json parsed;
  try {
    parsed = parse_json(response.body);
  } catch (const JsonError& e) {
    throw MalformedResponseError(e.what());
  }
  if (response.status < 400) return parsed;
  if (!parsed.is_object())
    throw MalformedResponseError("error response (HTTP " + std::to_string(response.status) +
                                 ") is not a JSON object");
  if (const Json* detail = member(parsed, "detail")) throw PlatformError(response.status, text_form(*detail));
  throw PlatformError(response.status, "HTTP " + std::to_string(response.status));
}

}  // namespace zelvo::worker
