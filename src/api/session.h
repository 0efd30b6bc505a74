// The commands' side of the platform protocol: the stored login as a session, one way of
// making a request, and the workshop's strict requests, whose failures the command tells.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json.h"
#include "store/files.h"

namespace zelvo::api {

inline constexpr std::chrono::seconds GET_TIMEOUT{30};
inline constexpr std::chrono::seconds POST_TIMEOUT{60};

// What a command says, before ending with status 1, when no login is stored; the workshop
// and portal commands show the command to run in colour.
inline constexpr std::string_view NOT_LOGGED_IN = "[bold red]❌ 未登录！请先运行 zelvo login[/]";
inline constexpr std::string_view NOT_LOGGED_IN_WORKSHOP =
    "[bold red]❌ 未登录！请先运行 [cyan]zelvo login[/][/]";

// The login a command acts for.
struct Session {
  std::string server{};  // as stored; see LoginNeed::server
  std::string token{};
  std::string username{};
  store::Upstream upstream{};
};

// What a command needs of the stored login.
struct LoginNeed {
  std::string_view refusal = NOT_LOGGED_IN;  // console markup
  // A server too, the `server_url` of older files when `server` is empty, without its
  // trailing slashes. Otherwise the server is taken as stored, even empty.
  bool server = false;
};

// The stored login, or `need.refusal` printed and exit status 1. A damaged file fails with
// store::FileFormatError.
Session require_login(const LoginNeed& need = {});

// One exchange with the platform, however its answer is read.
struct Call {
  std::string method = "GET";
  std::string path{};  // appended to the session's server as it is
  std::optional<std::string> body{};
  std::chrono::seconds timeout = GET_TIMEOUT;
  bool bearer = true;     // sends the session's token
  bool json_body = true;  // declares a JSON body (Content-Type)
};

// The answer as received, whatever its status; failures to get one arrive as http::fetch
// throws them (ConnectError, TimeoutError, TransportError).
http::Response exchange(const Session& session, Call call);

// A strict request that failed, for the command to tell. Nothing of it is printed here.
class RequestFailed : public std::runtime_error {
 public:
  enum class Kind {
    unreachable,  // no connection to `server`; what() is why
    refused,      // the platform's refusal; what() is its reason
    failed,       // anything else; what() says what went wrong
  };
  RequestFailed(Kind kind, const std::string& what, std::string server = {})
      : std::runtime_error(what), kind(kind), server(std::move(server)) {}

  Kind kind;
  std::string server;
};

// Strict requests. The rule: an address that is no http(s) URL with a host, no connection,
// a time-out, a redirect (not followed), a status of 400 or more (told by the body's
// `detail`, else the body, else "HTTP n") or an answer that is not JSON fails with
// RequestFailed.
Json get(const Session& session, const std::string& path);
// A body that is null or empty goes as {}.
Json post(const Session& session, const std::string& path, const Json& body = Json::object());
// get's checks without reading the body as JSON: for long list answers that the caller
// reads piece by piece.
std::string get_body(const Session& session, const std::string& path);
// get's checks, then the list the answer holds (see read_json_list), read one element at a
// time; a body that is not JSON fails as it does for get.
JsonList get_list(const Session& session, const std::string& path,
                  std::initializer_list<std::string_view> keys);

}  // namespace zelvo::api
