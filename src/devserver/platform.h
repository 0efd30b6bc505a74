// The dev server's platform: accounts, nodes, tasks and the workshop, kept in SQLite and
// served as JSON over HTTP. Everything runs on one thread; nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "devserver/db.h"
#include "devserver/guard.h"

namespace zelvo::devserver {

struct Options {
  double platform_rate = 50.0;    // yuan credited per unit of a task's price
  double initial_points = 100.0;  // workshop points of a new account
  double buy_limit = 1000.0;      // top-ups up to this are credited at once
  // Every request a node makes about itself or its tasks (its polls every few seconds
  // included) is a sign of life. A node is online while it was seen within two heartbeat
  // intervals, late after that, and offline after node_timeout seconds.
  double heartbeat_interval = 30.0;
  double node_timeout = 90.0;
  int max_queued_tasks = 3;  // unaccepted tasks the generator lets pile up per node
  // Seconds an accepted task may go without its completion before it is offered again.
  double task_lease = 600.0;
  double token_lifetime = 30 * 86400.0;  // seconds a login token lives after its last use
  std::vector<std::pair<std::string, int>> task_mix = {
      {"inference", 4}, {"chat", 2}, {"compute", 2}, {"benchmark", 1}, {"other", 1}};
  // The time of node presence, online time, the hourly rate, task leases and token lifetimes
  // (seconds since the epoch); the wall clock when unset. Tests set it to move time on without waiting.
  std::function<double()> clock = {};
};

struct Request {
  std::string method;
  std::string target;         // path with query, as received
  std::string authorization;  // the Authorization header, or empty
  std::string body;
  std::string client = {};  // the peer's address, for slowing password guessing
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};  // extra response headers
};

// A failure that becomes an answer with this status and {"detail": ...}.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& detail) : std::runtime_error(detail), status(status) {}
  int status;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

// A login whose password is still to be checked. The check is slow on purpose, so the
// server runs it off its event loop, between handle() and finish_login().
struct LoginCheck {
  std::string username;
  std::string password;
  std::string stored_hash;  // a dummy one for an unknown name, so both take as long
  int64_t user = 0;         // 0 when the name is unknown
  std::string client;
  bool busy = false;  // not to be checked yet: others of the same name or address are
};

class Platform {
 public:
  Platform(Db& db, Options options, uint64_t seed);

  // Creates the account or sets a new password for an existing one; true when created. A
  // changed password ends every login token of the account.
  bool add_user(const std::string& name, const std::string& password);
  // The base of links handed out (payment pages), such as http://127.0.0.1:8787.
  void set_public_url(std::string url) { public_url_ = std::move(url); }

  // Answers a request, a login included.
  Reply handle(const Request& req);
  // The same, except that a login's password check is handed out through `check` instead
  // of being run; the answer is then finish_login's, with the outcome of that check
  // (nullopt when it could not be run). A `busy` check is not to be run: the request is
  // to be handled again a moment later, or finished with nullopt to refuse it.
  Reply handle(const Request& req, std::optional<LoginCheck>& check);
  Reply finish_login(const LoginCheck& check, std::optional<bool> password_ok);
  // One round of the task generator: a task for every online node with room in its queue.
  int generate_tasks();

  struct Ctx;  // one request being handled

 private:
  void create_schema();
  int64_t authenticate(const std::string& header);
  struct Route;
  static const std::vector<Route>& routes();
  std::optional<Reply> page(const Ctx& c);
  Reply route(Ctx& c);

  Json login(Ctx& c);
  Json logout(Ctx& c);
  Json me(Ctx& c);
  Json my_devices(Ctx& c);
  Json my_earnings(Ctx& c);
  Json register_node(Ctx& c);
  Json verify_node(Ctx& c, int64_t node);
  // `restoring`: a worker asks after its node, as it does when it starts; the tasks it had
  // accepted are offered to it again, since a worker that started anew knows none of them.
  Json node_status(Ctx& c, int64_t node, bool restoring = false);
  // Accepted tasks of `node` (every node when 0) whose lease has run out go back to the list
  // of tasks waiting for it; with `all`, every accepted task of the node does.
  void offer_again(int64_t node, bool all);
  Json heartbeat(Ctx& c, int64_t node);
  Json assigned_tasks(Ctx& c, int64_t node);
  Json get_task(Ctx& c, int64_t task);
  Json accept_task(Ctx& c, int64_t task);
  Json complete_task(Ctx& c, int64_t task);

  Json list_conversations(Ctx& c);
  Json new_conversation(Ctx& c);
  Json chat(Ctx& c, int64_t conv);
  Json search(Ctx& c);
  Json share(Ctx& c, int64_t conv);
  Json summary(Ctx& c, int64_t conv);
  Json points(Ctx& c);
  Json buy(Ctx& c);
  Json dashboard(Ctx& c);
  Json leaderboard(Ctx& c);
  Json new_ticket(Ctx& c);
  Json list_tickets(Ctx& c);
  Reply shared_page(const std::string& code);
  Reply pay_page(const std::string& code);

  Json node_json(const Query& q);
  template <class... Args>
  Query node_query(const std::string& where, const Args&... args);
  // A request of `node` arrived: it is seen now, and the time since it was last seen
  // counts as online when that was within the timeout.
  void note_sign_of_life(int64_t node);
  double now() const;

  // The web console: renaming and removing nodes, earnings over time, transactions by page.
  Json update_node(Ctx& c, int64_t node);
  Json remove_node(Ctx& c, int64_t node);
  Json earnings_history(Ctx& c);
  Json transactions_page(Ctx& c);
  void require_conversation(int64_t user, int64_t conv);
  void spend_points(int64_t user, double cost);
  void create_task(int64_t node, int64_t user);
  double task_price(const std::string& type) const;

  Db& db_;
  Options opt_;
  std::mt19937_64 rng_;
  std::string public_url_;
  LoginGuard guard_;
};

std::string html_escape(std::string_view text);
// %XX sequences decoded; everything else kept (a "+" stays a "+").
std::string percent_decode(std::string_view text);

}  // namespace zelvo::devserver
