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
  auto reading = [status](Kind kind, std::string text) { return Reading{kind, status, std::move(text), {}}; };
  // Redirects are not followed, so a 3xx answer is no answer to the request.
  const bool answers = rule.only_200 ? status == 200 : status < 400 && !http::is_redirect(status);
  if (answers && !rule.answer_is_object) return reading(Kind::answered, std::move(response.body));
  if (!answers && rule.refusal_as_sent) return reading(Kind::refused, std::move(response.body));
  if (!answers && !rule.only_200 && http::is_redirect(status))
    return reading(Kind::refused, http::describe_redirect(response));
  Json body;
  try {
    body = parse_json(response.body);
  } catch (const JsonError& e) {
    if (!answers && rule.unreadable_refusal_is_status)
      return reading(Kind::refused, fmt::format("HTTP {}", status));
    return reading(Kind::unreadable, e.what());
  }
  if (!body.is_object()) return reading(Kind::malformed, fmt::format(fmt::runtime(rule.not_object), status));
  if (answers) return {Kind::answered, status, std::move(response.body), std::move(body)};
  if (const Json* detail = member(body, "detail")) return reading(Kind::refused, text_form(*detail));
  return reading(Kind::refused, rule.refusal_without_detail_is_body
                                    ? std::move(response.body)
                                    : fmt::format(fmt::runtime(rule.refusal_without_detail), status));
}

void throw_unanswered(const Reading& reading) {
  if (reading.kind == Reading::Kind::refused) throw PlatformError(reading.status, reading.text);
  throw MalformedResponseError(reading.text);
}

}  // namespace zelvo::api
