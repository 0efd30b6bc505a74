// The platform's records as the client reads them. Each answer becomes its record once,
// where it arrives; a member's other names and the value a missing member reads as are
// written here, one table per record, and nowhere else. Values stay as the platform sent
// them (a figure may come as text, an id as a number): how they are shown is the caller's.
#pragma once

#include <cstddef>
#include <optional>

#include "base/json.h"
#include "store/files.h"

namespace zelvo::api {

// ---- the worker's records -------------------------------------------------------------

// A task as the platform describes it (the answer to ApiClient::task).
struct Task {
  Json id;                   // null when missing
  std::optional<Json> type;  // nullopt: the platform named none, and the task runs as inference
  Json model = "";
  Json prompt = "";
  std::optional<Json> node_id;  // the node the task is assigned to, when named
  Json status = "";
  Json paid;  // what it paid (`earnings`) when that is a number, else what it was to pay (`reward`)

  static Task read(const Json& record);
};

// What a task is run as.
enum class TaskKind { inference, compute, benchmark, other };
TaskKind kind_of(const Task& task);

// The tasks the platform assigned to the node, kept as the answer's text: an entry is
// parsed when it is looked at, so a list of any length costs about the memory of its text.
class Assignments {
 public:
  Assignments() = default;
  explicit Assignments(JsonList list) : list_(std::move(list)) {}
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  // The id of entry i; MalformedResponseError for an entry without one.
  Json id(size_t i) const;

 private:
  JsonList list_;
};

// What a completion reports. to_json() writes the members in the order the platform gets
// them: actual_cost, result, duration_seconds.
struct Completion {
  double actual_cost = 0;
  Json result;  // text; null only for a forwarded reply whose content was null
  double duration_seconds = 0;

  Json to_json() const;
};

// The platform's answer to a completion.
struct Receipt {
  Json earnings = 0;

  static Receipt read(const Json& answer);
};

// The platform's record of a node. A default one is no record (whole is null).
struct NodeRecord {
  Json id;        // null when missing
  Json name;      // null when missing
  Json gpu_name;  // null when missing
  Json status = "unknown";
  Json whole;  // the record as it came

  static NodeRecord read(Json record);
};

// The answer to a registration. read() fails with MalformedResponseError when it names no
// node id that could have been issued (see store::NodeId::usable).
struct Registration {
  store::NodeId node_id;
  Json verify_code = "";
  Json fingerprint = "";

  static Registration read(const Json& answer);
};

}  // namespace zelvo::api
