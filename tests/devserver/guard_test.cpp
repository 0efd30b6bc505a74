#include "devserver/guard.h"

#include <string>

#include <gtest/gtest.h>

namespace zelvo::devserver {
namespace {

// One login from `address`, checked at once: whether it was let through.
bool attempt(LoginGuard& guard, const std::string& user, const std::string& address, bool ok, double now) {
  if (guard.begin(user, address, now) != 0) return false;
  guard.finish(user, address, ok, /*checked=*/true, now);
  return true;
}

// An address's own successes never give it fresh guesses at other accounts; they clear
// only their own account's count.
TEST(LoginGuard, AnOwnSuccessClearsOnlyItsAccount) {
  struct Case {
    const char* name;
    int guesses;        // wrong passwords tried, in order, each at guess_user(i)
    int success_every;  // an own success after every n guesses (0: none)
    int let_through;    // how many of the guesses the guard lets through
  } cases[] = {
      {"one account: five, then it waits", 12, 0, LoginGuard::USER_LIMIT},
      {"one account with own successes between", 12, 4, 12},
      {"twelve accounts, four guesses each", 48, 0, LoginGuard::ADDRESS_LIMIT},
      {"nineteen guesses, an own success, repeated", 60, 19, LoginGuard::ADDRESS_LIMIT},
      {"many accounts with own successes between", 48, 3, LoginGuard::ADDRESS_LIMIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginGuard guard;
    const bool one_account = std::string(c.name).starts_with("one account");
    int through = 0;
    for (int i = 0; i < c.guesses; ++i) {
      const std::string user = one_account ? "victim" : "user-" + std::to_string(i / 4);
      if (attempt(guard, user, "10.0.0.1", false, 1000)) ++through;
      if (c.success_every && (i + 1) % c.success_every == 0) {
        // The guesser's own account, or the victim's right password when the victim is free.
        const std::string own = one_account ? "victim" : "own";
        if (guard.begin(own, "10.0.0.2", 1000) == 0) guard.finish(own, "10.0.0.2", true, true, 1000);
        if (!one_account) attempt(guard, own, "10.0.0.1", true, 1000);
      }
    }
    EXPECT_EQ(through, c.let_through);
  }
}

TEST(LoginGuard, AnAddressIsForgottenAfterAQuietSpell) {
  LoginGuard guard;
  for (int i = 0; i < LoginGuard::ADDRESS_LIMIT; ++i)
    ASSERT_TRUE(attempt(guard, "user-" + std::to_string(i), "10.0.0.1", false, 1000));
  EXPECT_FALSE(attempt(guard, "another", "10.0.0.1", false, 1000));
  EXPECT_TRUE(attempt(guard, "another", "10.0.0.9", false, 1000)) << "other addresses go on";
  EXPECT_TRUE(attempt(guard, "another", "10.0.0.1", false, 1000 + LoginGuard::FORGET_AFTER + 61));
}

}  // namespace
}  // namespace zelvo::devserver
