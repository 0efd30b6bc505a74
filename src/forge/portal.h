// Pieces shared by the workshop and portal commands: their login and the rules that turn an
// answer's values into cells and lines.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "api/session.h"
#include "api/workshop.h"
#include "base/console.h"
#include "base/http.h"
#include "base/json_fwd.h"

namespace zelvo::forge {

// What the workshop and portal commands need of the stored login: a token and a server.
inline constexpr api::LoginNeed WORKSHOP_LOGIN{api::NOT_LOGGED_IN_WORKSHOP, /*server=*/true};

// Runs a command; a request of it that failed is told in one line (two when the server
// could not be reached), and the command ends with exit status 1.
void telling_failures(const std::function<void()>& command);

// ---- rules for shown values ----------------------------------------------------------
//
// Text cells show a value's text form (a string as it is, a number in decimal, null as
// None). A value that is formatted as a number must be a JSON number; any other value
// (a string, null, true/false, a list) is shown in its text form in place of the figure,
// without its unit sign, and counts as "not below 1" where a colour depends on it.

struct Scenario {
  std::string_view key;
  std::string_view label;
  std::string_view icon;
};
extern const std::array<Scenario, 8> SCENARIOS;
const Scenario* find_scenario(const Json& key);
// The eight keys in table order, joined by ", ".
std::string scenario_keys();

// `value` formatted with `decimals` fixed decimals between `prefix` and `suffix` when it
// is a number; "—" for a number beyond ±1e15; its bare text form otherwise.
std::string figure(const Json& value, int decimals, std::string_view prefix = "",
                   std::string_view suffix = "");

// The conversation list's cut: above 60 characters the first 60 and "…".
std::string cut_last_message(std::string_view text);
// The search's cut: the first 60 characters, and "…" whenever 60 remain.
std::string cut_snippet(std::string_view text);

std::vector<console::Text> conversation_row(const api::Conversation& c);
std::vector<console::Text> search_row(const api::SearchHit& r);
// The leaderboard table: its frame and columns, titled with the number of rows it shows.
console::Table leaderboard_table(size_t shown);
std::vector<console::Text> leaderboard_row(const api::Ranking& e, size_t position);
std::vector<console::Text> ticket_row(const api::Ticket& t);
// "green" below a cost of 1, "yellow" otherwise.
std::string chat_border_style(const Json& cost);
std::string ticket_state_style(const Json& status);
// The share link, or empty when the answer holds neither a link nor a code.
std::string share_link(const api::Shared& answer, std::string_view base);

}  // namespace zelvo::forge
