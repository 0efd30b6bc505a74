// The workshop and portal requests and the records of their answers. A record names each
// member once with the other names the platform may give it and what it reads as when
// missing; the values stay as sent, for the commands to show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/rows.h"
#include "api/session.h"
#include "base/json.h"

namespace zelvo::api {

// The rows refer into the element they were read from (and to shared fallbacks): they are
// views, made once per row drawn.

// A row of the conversation list.
struct Conversation {
  const Json& id;             // "?" when missing
  const Json& scenario;       // "general" when missing
  const Json& title;          // the first non-empty one; null when none is
  const Json& last_message;   // the first non-empty one; "" when none is
  const Json& message_count;  // "?" when missing
  const Json& updated_at;     // the first non-empty one; "" when none is

  static Conversation read(const Json& entry);
  static Conversation read(Json&&) = delete;
};

// A row of the search results.
struct SearchHit {
  const Json& id;        // "?" when missing
  const Json& scenario;  // "" when missing
  const Json* title;     // the first that is neither missing nor null; a present empty one counts
  const Json& snippet;   // the first non-empty one; "" when none is

  static SearchHit read(const Json& entry);
  static SearchHit read(Json&&) = delete;
};

// A row of the leaderboard.
struct Ranking {
  const Json* user;  // nullptr when missing
  const Json& earnings;
  const Json& nodes;
  const Json& conversations;
  const Json& online_hours;  // these four are 0 when missing
  const Json& score;         // "" when missing

  static Ranking read(const Json& entry);
  static Ranking read(Json&&) = delete;
};

// A row of the ticket list.
struct Ticket {
  const Json& id;       // "?" when missing
  const Json* subject;  // nullptr when missing
  const Json& status;   // "open" when missing
  const Json& created;  // the first non-empty one; "" when none is
  // The last reply: a non-empty updated_at, else whichever of the others is present and
  // not null, else "".
  const Json& replied;

  static Ticket read(const Json& entry);
  static Ticket read(Json&&) = delete;
};

// Single answers, each with the answer as it came for the commands that show it raw.

struct NewConversation {
  Json id;  // the first non-empty one; "" when none is

  static NewConversation read(Json answer);
};

struct ChatReply {
  Json reply;  // the first non-empty one; "" when none is
  Json cost;   // 0 when missing
  Json whole;

  static ChatReply read(Json answer);
};

struct Shared {
  Json link;  // the first non-empty one; "" when none is
  Json code;  // "" when missing
  Json whole;

  static Shared read(Json answer);
};

struct Summary {
  Json summary;  // the first non-empty one; "" when none is
  Json cost;     // 0 when missing

  static Summary read(Json answer);
};

struct Points {
  Json points;
  Json used;
  Json earned;  // each 0 when missing

  static Points read(Json answer);
};

struct Purchase {
  Json balance;  // 0 when missing
  Json pay_url;  // "" when missing
  Json whole;

  static Purchase read(Json answer);
};

struct Dashboard {
  Json balance;
  Json earnings;
  Json nodes;
  Json conversations;
  Json tasks;
  Json online_hours;  // each 0 when missing

  static Dashboard read(Json answer);
};

struct NewTicket {
  Json id;  // the first non-empty one; "" when none is

  static NewTicket read(Json answer);
};

// The requests, strict as get / post / get_list are.
Rows<Conversation> conversations(const Session& session);
NewConversation new_conversation(const Session& session, std::string_view scenario);
ChatReply chat(const Session& session, std::string_view conversation, const std::string& message);
Rows<SearchHit> search(const Session& session, std::string_view keyword);
Shared share(const Session& session, std::string_view conversation);
Summary summary(const Session& session, std::string_view conversation);
Points points(const Session& session);
Purchase buy_points(const Session& session, double amount);
Dashboard dashboard(const Session& session);
Rows<Ranking> leaderboard(const Session& session, long long limit);
NewTicket open_ticket(const Session& session, const std::string& subject, const std::string& content);
Rows<Ticket> tickets(const Session& session);

}  // namespace zelvo::api
