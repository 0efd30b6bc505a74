#include "api/workshop.h"

#include "api/paths.h"

namespace zelvo::api {

namespace {

// The fallbacks of the rows, made once: a list of millions of rows asks for them millions
// of times.
const Json UNKNOWN = "?";
const Json NO_TEXT = "";
const Json NOTHING = nullptr;
const Json ZERO = 0;
const Json GENERAL = "general";
const Json OPEN = "open";

}  // namespace

Conversation Conversation::read(const Json& c) {
  return {.id = first_present(c, {"id", "conv_id"}, UNKNOWN),
          .scenario = first_present(c, {"scenario", "category"}, GENERAL),
          .title = first_nonempty(c, {"title", "name"}, NOTHING),
          .last_message = first_nonempty(c, {"last_message", "last_msg"}, NO_TEXT),
          .message_count = first_present(c, {"message_count", "msg_count"}, UNKNOWN),
          .updated_at = first_nonempty(c, {"updated_at", "updated"}, NO_TEXT)};
}

SearchHit SearchHit::read(const Json& r) {
  const Json* title = nullptr;
  for (const char* key : {"title", "name"})
    if (const Json* v = member(r, key); v && !v->is_null()) {
      title = v;
      break;
    }
  return {.id = first_present(r, {"id", "conv_id"}, UNKNOWN),
          .scenario = first_present(r, {"scenario", "category"}, NO_TEXT),
          .title = title,
          .snippet = first_nonempty(r, {"snippet", "last_message"}, NO_TEXT)};
}

Ranking Ranking::read(const Json& e) {
  return {.user = first_member(e, {"username", "user", "name"}),
          .earnings = first_present(e, {"total_earnings", "earnings", "points"}, ZERO),
          .nodes = first_present(e, {"node_count", "nodes", "devices"}, ZERO),
          .conversations = first_present(e, {"conversation_count", "convs", "messages"}, ZERO),
          .online_hours = first_present(e, {"online_hours", "uptime", "hours"}, ZERO),
          .score = first_present(e, {"score", "rating"}, NO_TEXT)};
}

Ticket Ticket::read(const Json& t) {
  const Json* replied = &first_nonempty(t, {"updated_at"}, NOTHING);
  if (replied->is_null()) replied = &first_present(t, {"replied_at", "updated"}, NO_TEXT);
  if (replied->is_null()) replied = &NO_TEXT;
  return {.id = first_present(t, {"id", "ticket_id"}, UNKNOWN),
          .subject = member(t, "subject"),
          .status = first_present(t, {"status"}, OPEN),
          .created = first_nonempty(t, {"created_at", "created"}, NO_TEXT),
          .replied = *replied};
}

NewConversation NewConversation::read(Json answer) {
  return {.id = first_nonempty(answer, {"id", "conv_id", "conversation_id"}, NO_TEXT)};
}

ChatReply ChatReply::read(Json answer) {
  return {.reply = first_nonempty(answer, {"reply", "response", "content", "message"}, NO_TEXT),
          .cost = first_present(answer, {"cost", "points_cost", "credit_cost"}, ZERO),
          .whole = std::move(answer)};
}

Shared Shared::read(Json answer) {
  return {.link = first_nonempty(answer, {"url", "share_url", "link"}, NO_TEXT),
          .code = first_present(answer, {"code", "share_code"}, NO_TEXT),
          .whole = std::move(answer)};
}

Summary Summary::read(Json answer) {
  return {.summary = first_nonempty(answer, {"summary", "content", "result"}, NO_TEXT),
          .cost = first_present(answer, {"cost"}, ZERO)};
}

Points Points::read(Json answer) {
  return {.points = first_present(answer, {"points", "balance", "credit"}, ZERO),
          .used = first_present(answer, {"total_used", "used"}, ZERO),
          .earned = first_present(answer, {"total_earned", "earned"}, ZERO)};
}

Purchase Purchase::read(Json answer) {
  return {.balance = first_present(answer, {"balance", "points", "new_balance"}, ZERO),
          .pay_url = first_present(answer, {"pay_url", "url"}, NO_TEXT),
          .whole = std::move(answer)};
}

Dashboard Dashboard::read(Json answer) {
  return {.balance = first_present(answer, {"balance", "credit_balance"}, ZERO),
          .earnings = first_present(answer, {"total_earnings", "earnings"}, ZERO),
          .nodes = first_present(answer, {"node_count", "nodes", "device_count"}, ZERO),
          .conversations = first_present(answer, {"conversation_count", "convs", "forge_count"}, ZERO),
          .tasks = first_present(answer, {"total_tasks", "tasks"}, ZERO),
          .online_hours = first_present(answer, {"online_time", "uptime_hours"}, ZERO)};
}

NewTicket NewTicket::read(Json answer) {
  return {.id = first_nonempty(answer, {"id", "ticket_id"}, NO_TEXT)};
}

Rows<Conversation> conversations(const Session& session) {
  return Rows<Conversation>(get_list(session, path::CONVERSATIONS, {"conversations", "data"}));
}

NewConversation new_conversation(const Session& session, std::string_view scenario) {
  return NewConversation::read(
      post(session, path::CONVERSATIONS, {{"scenario", scenario}, {"title", nullptr}}));
}

ChatReply chat(const Session& session, std::string_view conversation, const std::string& message) {
  return ChatReply::read(post(session, path::conversation(conversation, "chat"), {{"message", message}}));
}

Rows<SearchHit> search(const Session& session, std::string_view keyword) {
  return Rows<SearchHit>(get_list(session, path::search(keyword), {"results", "conversations", "data"}));
}

Shared share(const Session& session, std::string_view conversation) {
  return Shared::read(post(session, path::conversation(conversation, "share"), Json::object()));
}

Summary summary(const Session& session, std::string_view conversation) {
  return Summary::read(get(session, path::conversation(conversation, "summary")));
}

Points points(const Session& session) {
  return Points::read(get(session, path::POINTS));
}

Purchase buy_points(const Session& session, double amount) {
  return Purchase::read(post(session, path::BUY_POINTS, {{"amount", amount}}));
}

Dashboard dashboard(const Session& session) {
  return Dashboard::read(get(session, path::DASHBOARD));
}

Rows<Ranking> leaderboard(const Session& session, long long limit) {
  return Rows<Ranking>(get_list(session, path::leaderboard(limit), {"entries", "leaderboard", "data"}));
}

NewTicket open_ticket(const Session& session, const std::string& subject, const std::string& content) {
  return NewTicket::read(post(session, path::TICKETS, {{"subject", subject}, {"content", content}}));
}

Rows<Ticket> tickets(const Session& session) {
  return Rows<Ticket>(get_list(session, path::TICKETS, {"tickets", "data"}));
}

}  // namespace zelvo::api
