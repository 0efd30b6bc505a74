// The dev server's handling of a request once HTTP has delivered it: routing, the
// bearer token, the JSON body and every handler, on an in-memory database.
//
// Input: the method, the target and the Authorization header on the first three lines
// ("T" on the third stands for a valid token), the body after them. The method GEN runs
// one round of the task generator instead, so that tasks exist to be handled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "devserver/db.h"
#include "devserver/platform.h"

using namespace zelvo;
using namespace zelvo::devserver;

namespace {

struct World {
  Db db{":memory:"};
  Platform platform{db, Options{}, 1};
  std::string token;

  World() {
    platform.add_user("fuzz", "fuzz-password");
    Reply r = platform.handle(
        {"POST", "/api/auth/login", "", R"({"username": "fuzz", "password": "fuzz-password"})"});
    token = parse_json(r.body).at("token").get<std::string>();
  }
};

std::unique_ptr<World> world;
int handled = 0;

std::string_view next_line(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh database now and then, so that it does not grow without end.
  if (!world || ++handled % 20000 == 0) world = std::make_unique<World>();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string method(next_line(rest));
  std::string target(next_line(rest));
  std::string auth(next_line(rest));
  if (method == "GEN") {
    world->platform.generate_tasks();
    return 0;
  }
  // Logging in checks a deliberately slow password hash; it would only slow the search.
  // Logging out would end the token that the other inputs use.
  auto path = percent_decode(target);
  if (path.find("login") != std::string::npos || path.find("logout") != std::string::npos) return 0;
  if (auth == "T") auth = "Bearer " + world->token;
  Reply reply = world->platform.handle({method, target, auth, std::string(rest)});
  if (reply.status < 200 || reply.status > 599) std::abort();
  if (reply.content_type == "application/json" && !try_parse_json(reply.body)) std::abort();
  return 0;
}
