// Slows password guessing: failed logins are counted per account name and per client
// address, and past a few of them each further try has to wait for a growing pause.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace zelvo::devserver {

class LoginGuard {
 public:
  // Free failures per account name, and per client address (higher, since many people
  // may share one address, and a flood against one account must not lock out the rest).
  static constexpr int USER_LIMIT = 5;
  static constexpr int ADDRESS_LIMIT = 20;
  static constexpr double MAX_PAUSE = 60;      // seconds
  static constexpr double FORGET_AFTER = 900;  // seconds without a failure

  // Returned by begin() when only logins still being checked stand in the way.
  static constexpr int64_t BUSY = -1;
  // 0 when this login may be tried now (it then counts as pending until finish()); BUSY
  // when it may be in a moment; otherwise the whole seconds to wait. Logins being checked
  // count against the limit as failures would, so that a burst sent at once gets no more
  // tries than one sent in a row.
  int64_t begin(const std::string& user, const std::string& address, double now);
  // The outcome of a login that begin() let through. A success clears the account's count
  // only: an address keeps its failures until FORGET_AFTER passes, or one own account's
  // success between guesses would let it guess for ever. `checked` false means the check
  // could not run, which counts neither way.
  void finish(const std::string& user, const std::string& address, bool ok, bool checked, double now);

 private:
  struct Entry {
    int failures = 0;
    int pending = 0;
    double locked_until = 0;
    double last_failure = 0;
  };
  enum class Outcome { Clears, Fails, Neither };
  Entry* find(const std::string& key, double now);
  void settle(const std::string& key, int limit, Outcome outcome, double now);

  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zelvo::devserver
