#include "api/records.h"

#include "api/answer.h"
#include "api/messages.h"
#include "base/text.h"

namespace zelvo::api {

namespace {

std::optional<Json> optional_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? std::optional<Json>(*v) : std::nullopt;
}

}  // namespace

Task Task::read(const Json& r) {
  const Json* paid = member(r, "earnings");
  if (!paid || !paid->is_number()) paid = member(r, "reward");
  return {.id = first_present(r, {"id"}, nullptr),
          .type = optional_member(r, "type"),
          .model = first_present(r, {"model"}, ""),
          .prompt = first_present(r, {"prompt"}, ""),
          .node_id = optional_member(r, "node_id"),
          .status = first_present(r, {"status"}, ""),
          .paid = paid ? *paid : Json()};
}

TaskKind kind_of(const Task& task) {
  if (!task.type || *task.type == "inference" || *task.type == "chat") return TaskKind::inference;
  if (*task.type == "compute") return TaskKind::compute;
  if (*task.type == "benchmark") return TaskKind::benchmark;
  return TaskKind::other;
}

Json Assignments::id(size_t i) const {
  const Json entry = list_[i];
  const Json* id = member(entry, "id");
  if (!id) throw MalformedResponseError(msg::ENTRY_WITHOUT_ID);
  return *id;
}

Json Completion::to_json() const {
  return Json{{"actual_cost", actual_cost}, {"result", result}, {"duration_seconds", duration_seconds}};
}

Receipt Receipt::read(const Json& answer) {
  return {.earnings = first_present(answer, {"earnings"}, 0)};
}

NodeRecord NodeRecord::read(Json record) {
  NodeRecord node{.id = first_present(record, {"id"}, nullptr),
                  .name = first_present(record, {"name"}, nullptr),
                  .gpu_name = first_present(record, {"gpu_name"}, nullptr),
                  .status = first_present(record, {"status"}, "unknown"),
                  .whole = nullptr};
  node.whole = std::move(record);
  return node;
}

Registration Registration::read(const Json& answer) {
  // An id that could not have been issued (absent, null, 0, an object, a dot segment, a
  // control character) would leave the worker idle for good or change its request paths
  // or log lines: the registration failed.
  store::NodeId issued(first_present(answer, {"node_id"}, nullptr));
  if (issued.empty() || !issued.usable())
    throw MalformedResponseError(msg::NO_USABLE_NODE_ID +
                                 take_code_points(dump_line(issued.json(), false), 40));
  return {.node_id = std::move(issued),
          .verify_code = first_present(answer, {"verify_code"}, ""),
          .fingerprint = first_present(answer, {"fingerprint"}, "")};
}

}  // namespace zelvo::api
