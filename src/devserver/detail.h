// Helpers shared by the request handlers of the dev server.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "devserver/platform.h"

namespace zelvo::devserver {

// The request body as a JSON object: empty text counts as {}; anything else that is not a
// JSON object, or that nests deeper than MAX_JSON_DEPTH, is answered 400.
Json parse_body(const std::string& text);
// A text member: absent or null gives `fallback` (422 when there is none); another type,
// or more than `max_chars` characters, is answered 422.
std::string str_field(const Json& o, const char* key, size_t max_chars, std::optional<std::string> fallback);
// Upper limits of the numbers a client sends: far above any real value, and low enough
// that the sums and products made of them stay finite.
inline constexpr double MAX_CPU_CORES = 65536;
inline constexpr double MAX_RAM_GB = 1e6;
inline constexpr double MAX_LOAD = 1e6;
inline constexpr double MAX_TASK_COST = 1e6;
inline constexpr double MAX_TASK_SECONDS = 1e7;
inline constexpr double MAX_TOP_UP = 1e9;

// A finite number member, with the same rules; above `max` it is answered 422.
double num_field(const Json& o, const char* key, std::optional<double> fallback, double max);
// The nearest whole number, held to the range of int64_t (NaN gives 0).
int64_t saturated_int(double v);

struct Platform::Ctx {
  const Request& req;
  std::vector<std::string> seg;
  std::vector<std::pair<std::string, std::string>> query;
  int64_t user = 0;
  std::optional<Json> parsed;
  // Where a login hands out its password check instead of running it (see handle()).
  std::optional<LoginCheck>* deferred_check = nullptr;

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

// The answer of `fn`, or of the failure it throws.
template <class F>
Reply guarded(F&& fn) {
  try {
    return fn();
  } catch (const ApiError& e) {
    Reply r = json_reply(e.status, {{"detail", e.what()}});
    r.headers = e.headers;
    return r;
  } catch (const JsonError& e) {
    return json_reply(422, {{"detail", e.what()}});
  } catch (const std::exception& e) {
    return json_reply(500, {{"detail", std::string("服务器内部错误: ") + e.what()}});
  }
}

// A page outside the API (a shared conversation, a payment), with headers that let it
// run no script and show no one else's content.
Reply html_page(int status, const std::string& title, const std::string& body_html);

// Local time as the stamps in the tables have it, to the second, for comparing with them.
std::string local_stamp(double epoch_seconds, const char* format = "%Y-%m-%dT%H:%M:%S");

// 404 unless `node` is one of `user`'s nodes.
void require_node(Db& db, int64_t user, int64_t node);

}  // namespace zelvo::devserver
