#include "api/answer.h"

#include <utility>

#include <fmt/format.h>

#include "base/json.h"

namespace zelvo::api {

bool is_connection_failure(const std::exception& e) {
  return dynamic_cast<const http::ConnectError*>(&e) != nullptr ||
         dynamic_cast<const http::TimeoutError*>(&e) != nullptr;
}

Reading read_answer(http::Response response, const AnswerRule& rule) {
  using Kind = Reading::Kind;
  const int status = response.status;
  auto refused = [status](std::string why) { return Reading{Kind::refused, status, std::move(why)}; };
  if (rule.only_200)
    return status == 200 ? Reading{Kind::answered, status, std::move(response.body)}
                         : refused(std::move(response.body));
  // Redirects are not followed, so a 3xx answer is no answer to the request.
  if (http::is_redirect(status)) return refused(http::describe_redirect(response));
  if (status < 400) return {Kind::answered, status, std::move(response.body)};
  Json body;
  try {
    body = parse_json(response.body);
  } catch (const JsonError& e) {
    if (rule.unreadable_refusal_is_status) return refused(fmt::format("HTTP {}", status));
    return {Kind::malformed, status, e.what()};
  }
  if (!body.is_object())
    return {Kind::malformed, status, fmt::format(fmt::runtime(rule.refusal_not_object), status)};
  if (const Json* detail = member(body, "detail")) return refused(text_form(*detail));
  return refused(rule.refusal_without_detail_is_body ? std::move(response.body)
                                                     : fmt::format("HTTP {}", status));
}

void throw_unanswered(const Reading& reading) {
  if (reading.kind == Reading::Kind::refused) throw PlatformError(reading.status, reading.text);
  throw MalformedResponseError(reading.text);
}

}  // namespace zelvo::api
