#include "devserver/guard.h"

#include <algorithm>
#include <cmath>

namespace zelvo::devserver {

LoginGuard::Entry* LoginGuard::find(const std::string& key, double now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  const Entry& e = it->second;
  if (e.pending == 0 && e.locked_until <= now && now - e.last_failure > FORGET_AFTER) {
    entries_.erase(it);
    return nullptr;
  }
  return &it->second;
}

int64_t LoginGuard::begin(const std::string& user, const std::string& address, double now) {
  std::string user_key = "u:" + user, address_key = "a:" + address;
  // Pointers into the map stay valid while other keys are erased.
  const Entry* user_entry = find(user_key, now);
  const Entry* address_entry = find(address_key, now);
  double locked = 0;
  bool busy = false;
  for (auto [e, limit] : {std::pair{user_entry, USER_LIMIT}, std::pair{address_entry, ADDRESS_LIMIT}}) {
    if (!e) continue;
    if (e->locked_until > now) locked = std::max(locked, e->locked_until - now);
    // Past the limit one try at a time; below it, as many at once as free ones are left.
    else if (e->failures >= limit ? e->pending > 0 : e->failures + e->pending >= limit)
      busy = true;
  }
  if (locked > 0) return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(locked)));
  if (busy) return BUSY;
  if (entries_.size() > 10000)
    std::erase_if(entries_, [&](const auto& kv) {
      const Entry& e = kv.second;
      return e.pending == 0 && e.locked_until <= now && now - e.last_failure > FORGET_AFTER;
    });
  ++entries_[user_key].pending;
  ++entries_[address_key].pending;
  return 0;
}

void LoginGuard::settle(const std::string& key, int limit, Outcome outcome, double now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.pending > 0) --e.pending;
  if (outcome == Outcome::Clears) {
    e.failures = 0;
    e.locked_until = 0;
  } else if (outcome == Outcome::Fails) {
    ++e.failures;
    e.last_failure = now;
    // 1, 2, 4, ... seconds from the limit on.
    if (e.failures >= limit)
      e.locked_until = now + std::min(MAX_PAUSE, std::ldexp(1.0, std::min(e.failures - limit, 10)));
  }
  if (e.pending == 0 && e.failures == 0) entries_.erase(it);
}

void LoginGuard::finish(const std::string& user, const std::string& address, bool ok, bool checked,
                        double now) {
  const Outcome outcome = !checked ? Outcome::Neither : ok ? Outcome::Clears : Outcome::Fails;
  settle("u:" + user, USER_LIMIT, outcome, now);
  // An address's own success says nothing about the guesses it makes at other accounts:
  // only time forgets them.
  settle("a:" + address, ADDRESS_LIMIT, outcome == Outcome::Clears ? Outcome::Neither : outcome, now);
}

}  // namespace zelvo::devserver
