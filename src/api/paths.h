// Every path of the platform the client asks, written once.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace zelvo::api::path {

inline constexpr char LOGIN[] = "/api/auth/login";
inline constexpr char LOGOUT[] = "/api/auth/logout";
inline constexpr char ME[] = "/api/auth/me";
inline constexpr char MY_DEVICES[] = "/api/my-devices";
inline constexpr char MY_EARNINGS[] = "/api/my-earnings";
inline constexpr char REGISTER[] = "/api/devices/register";
inline constexpr char CONVERSATIONS[] = "/api/forge/conversations";
inline constexpr char POINTS[] = "/api/forge/points";
inline constexpr char BUY_POINTS[] = "/api/forge/points/buy";
inline constexpr char DASHBOARD[] = "/api/stats/dashboard";
inline constexpr char TICKETS[] = "/api/tickets";

// Ids and words go into paths percent-encoded, so that a "/", "?" or line end cannot
// change the request.

// A node's path, with `action` ("/status", "/verify", ...) after it.
std::string node(const Json& id, std::string_view action);
// A task's path, with `action` ("/accept", "/complete") after it.
std::string task(const Json& id, std::string_view action = "");
// The tasks assigned to a node.
std::string assigned(const Json& node_id);
// A conversation's `action` ("chat", "share", "summary").
std::string conversation(std::string_view id, std::string_view action);
std::string search(std::string_view keyword);
std::string leaderboard(long long limit);

}  // namespace zelvo::api::path
