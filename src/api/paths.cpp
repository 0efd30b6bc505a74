#include "api/paths.h"

#include "base/http.h"

namespace zelvo::api::path {

namespace {

std::string segment(const Json& id) {
  return http::percent_encode(text_form(id));
}

}  // namespace

std::string node(const Json& id, std::string_view action) {
  return "/api/devices/" + segment(id) + std::string(action);
}

std::string task(const Json& id, std::string_view action) {
  return "/api/tasks/" + segment(id) + std::string(action);
}

std::string assigned(const Json& node_id) {
  return "/api/tasks/pool/assigned/" + segment(node_id);
}

std::string conversation(std::string_view id, std::string_view action) {
  return std::string(CONVERSATIONS) + "/" + http::percent_encode(id) + "/" + std::string(action);
}

std::string search(std::string_view keyword) {
  return std::string(CONVERSATIONS) + "/search?q=" + http::percent_encode(keyword);
}

std::string leaderboard(long long limit) {
  return "/api/leaderboard?limit=" + std::to_string(limit);
}

}  // namespace zelvo::api::path
