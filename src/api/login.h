// Logging in: the one request made before there is a session.
#pragma once

#include <chrono>
#include <string>

#include "base/http.h"

namespace zelvo::api {

// The answer to a login: the token it issued, as text. read() fails with PlatformError
// for a refusal (told by its `detail`, else "未知错误"), and with MalformedResponseError for
// an answer that is no JSON object or holds no token that is text or a whole number. An
// answer that is no JSON at all names `server`: the address may be no platform's.
struct LoginAnswer {
  std::string token;

  static LoginAnswer read(http::Response response, const std::string& server);
};

// Asks `server` for a token; failures to get an answer arrive as http::fetch throws them.
LoginAnswer login(const std::string& server, const std::string& username, const std::string& password,
                  std::chrono::seconds time_limit);

}  // namespace zelvo::api
