// How long a login lasts, driven on a clock of the test's own: the lifetime counts from a
// token's last use, so one in use outlives it and one left alone does not.
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "devserver/db.h"
#include "devserver/platform.h"

namespace zelvo::devserver {
namespace {

class TokenLifetime : public ::testing::Test {
 protected:
  TokenLifetime() : platform_(db_, options(), 1) { platform_.add_user("alice", "wonder-land"); }

  Options options() {
    Options o;
    o.clock = [this] { return now_; };
    o.token_lifetime = 3;
    return o;
  }

  std::string login() {
    Reply r = platform_.handle(Request{"POST", "/api/auth/login", "",
                                       R"({"username": "alice", "password": "wonder-land"})", "127.0.0.1"});
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body)["token"].get<std::string>();
  }
  Reply me(const std::string& token) {
    return platform_.handle(Request{"GET", "/api/auth/me", "Bearer " + token, "", "127.0.0.1"});
  }

  double now_ = wall_seconds();
  Db db_{":memory:"};
  Platform platform_;
};

TEST_F(TokenLifetime, TokensExpireUnlessUsed) {
  const std::string used = login(), unused = login();
  // Each use starts the lifetime again, so a token used every second outlives it.
  for (int i = 0; i < 5; ++i) {
    now_ += 1;
    ASSERT_EQ(me(used).status, 200) << "after " << i + 1 << " s";
  }
  Reply expired = me(unused);
  EXPECT_EQ(expired.status, 401);
  EXPECT_FALSE(parse_json(expired.body)["detail"].get<std::string>().empty());
  // An expired token is gone for good, even if the clock were to come back.
  now_ -= 1;
  EXPECT_EQ(me(unused).status, 401);
  now_ += 1 + 3;
  EXPECT_EQ(me(used).status, 401);
}

}  // namespace
}  // namespace zelvo::devserver
