// Helpers shared by the request handlers of the dev server.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "devserver/platform.h"

namespace zelvo::devserver {

// The request body as a JSON object: empty text counts as {}; anything else that is not a
// JSON object is answered 400.
Json parse_body(const std::string& text);
// A text member: absent or null gives `fallback` (422 when there is none); another type,
// or more than `max_chars` characters, is answered 422.
std::string str_field(const Json& o, const char* key, size_t max_chars,
                      std::optional<std::string> fallback);
// A finite number member, with the same rules.
double num_field(const Json& o, const char* key, std::optional<double> fallback);
double round_to(double v, int places);

struct Platform::Ctx {
  const Request& req;
  std::vector<std::string> seg;
  std::vector<std::pair<std::string, std::string>> query;
  int64_t user = 0;
  std::optional<Json> parsed;

  const Json& body() {
    if (!parsed) parsed = parse_body(req.body);
    return *parsed;
  }
  std::optional<std::string> param(std::string_view name) const {
    for (auto& [k, v] : query)
      if (k == name) return v;
    return std::nullopt;
  }
};

Reply json_reply(int status, const Json& body);

}  // namespace zelvo::devserver
