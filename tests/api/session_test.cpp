#include "api/session.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/exit_status.h"
#include "base/files.h"
#include "support/e2e.h"

namespace zelvo::api {
namespace {

// Which server a command gets from the stored login: the workshop falls back on the
// `server_url` of older files and drops trailing slashes; other commands take `server` as
// it is stored, even empty, and need only a token.
TEST(RequireLogin, ServerAndTokenByWhatTheCommandNeeds) {
  test::TempDir home;
  const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  std::filesystem::create_directory(home / ".zelvo");
  struct Case {
    const char* config;
    bool needs_server;
    const char* server;  // nullptr: refused
  } cases[] = {
      {R"({"server": "http://s//", "token": "t"})", true, "http://s"},
      {R"({"server": "http://s//", "token": "t"})", false, "http://s//"},
      {R"({"server_url": "http://old/", "token": "t"})", true, "http://old"},
      {R"({"server_url": "http://old/", "token": "t"})", false, ""},
      {R"({"server": "http://s", "server_url": "http://old", "token": 12})", true, "http://s"},
      {R"({"token": "t"})", true, nullptr},
      {R"({"server": "http://s", "token": ""})", false, nullptr},
      {R"({})", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config) + (c.needs_server ? " (server needed)" : ""));
    write_file_atomic(store::CONFIG_FILE.path(), c.config, 0600);
    LoginNeed need;
    need.server = c.needs_server;
    if (!c.server) {
      EXPECT_THROW(require_login(need), ExitStatus);
      continue;
    }
    const Session session = require_login(need);
    EXPECT_EQ(session.server, c.server);
    EXPECT_FALSE(session.token.empty());
  }
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace zelvo::api
