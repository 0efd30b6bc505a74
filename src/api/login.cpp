#include "api/login.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/answer.h"
#include "api/messages.h"
#include "api/paths.h"
#include "api/session.h"
#include "base/json.h"

namespace zelvo::api {

LoginAnswer LoginAnswer::read(http::Response response, const std::string& server) {
  Reading reading = read_answer(std::move(response), LOGIN_ANSWERS);
  switch (reading.kind) {
    case Reading::Kind::answered:
      break;
    case Reading::Kind::unreadable: {
      // In the program's words: the parser's own message means nothing to a user.
      const std::string_view what = reading.text;
      if (const size_t deep = what.find("nesting deeper than"); deep != std::string_view::npos)
        throw MalformedResponseError(
            fmt::format(fmt::runtime(msg::LOGIN_NOT_USABLE_JSON), reading.status, what.substr(deep)));
      throw MalformedResponseError(fmt::format(fmt::runtime(msg::LOGIN_NOT_JSON), reading.status, server));
    }
    default:
      throw_unanswered(reading);
  }
  const Json* token = member(reading.object, "token");
  if (!token) throw MalformedResponseError(msg::LOGIN_WITHOUT_TOKEN);
  if (!token->is_string() && !token->is_number_integer())
    throw MalformedResponseError(msg::LOGIN_TOKEN_NOT_TEXT);
  return {.token = text_form(*token)};
}

LoginAnswer login(const std::string& server, const std::string& username, const std::string& password,
                  std::chrono::seconds time_limit) {
  return LoginAnswer::read(
      exchange({.server = server},
               {.method = "POST",
                .path = path::LOGIN,
                .body = dump_line(Json{{"username", username}, {"password", password}}, /*ascii_only=*/true),
                .timeout = time_limit,
                .bearer = false}),
      server);
}

}  // namespace zelvo::api
