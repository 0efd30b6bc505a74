// Pieces shared by the workshop and portal commands: the request layer and the rules
// that turn an answer's values into cells and lines.
#pragma once

#include <array>
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/http.h"
#include "base/json.h"

namespace zelvo::forge {

// ---- request layer -------------------------------------------------------------------

constexpr std::chrono::seconds GET_TIMEOUT{30};
constexpr std::chrono::seconds POST_TIMEOUT{60};

// The accepted configuration (with `server_url` set to the chosen server), or the login
// message and exit status 1.
Json require_auth();
http::Headers api_headers(const Json& config);
// `server_url` of the accepted configuration without its trailing slashes.
std::string base_url(const Json& config);
// One request and its answer's value. A failure (no connection, a time-out, an error
// status, an answer that is not JSON) is reported in one line and ends the command with
// exit status 1.
Json api_get(const Json& config, const std::string& path);
// A GET whose answer holds a list (see read_json_list), read one element at a time.
JsonList api_get_list(const Json& config, const std::string& path,
                      std::initializer_list<std::string_view> keys);
Json api_post(const Json& config, const std::string& path, const Json& body = Json::object());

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
// is a number; its bare text form otherwise.
std::string figure(const Json& value, int decimals, std::string_view prefix = "",
                   std::string_view suffix = "");

// The conversation list's cut: above 60 characters the first 60 and "…".
std::string cut_last_message(std::string_view text);
// The search's cut: the first 60 characters, and "…" whenever 60 remain.
std::string cut_snippet(std::string_view text);

std::vector<console::Text> conversation_row(const Json& entry);
std::vector<console::Text> search_row(const Json& result);
std::vector<console::Text> leaderboard_row(const Json& entry, size_t position);
std::vector<console::Text> ticket_row(const Json& ticket);
// "green" below a cost of 1, "yellow" otherwise.
std::string chat_border_style(const Json& cost);
std::string ticket_state_style(const Json& status);
// The share link, or empty when the answer holds neither a link nor a code.
std::string share_link(const Json& answer, std::string_view base);

}  // namespace zelvo::forge
