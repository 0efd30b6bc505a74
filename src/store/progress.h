// The worker's persisted progress (state.json) and the node id it keeps.
#pragma once

#include <string>
#include <utility>

#include "base/json.h"
#include "store/home.h"

namespace zelvo::store {

// A node id as the platform issued it. The platform and the state file have it as a JSON
// integer or as a string, and it is sent back in the form it came in.
class NodeId {
 public:
  NodeId() = default;
  explicit NodeId(Json value) : value_(std::move(value)) {}

  // No node: null, or another value that counts as false (0, "").
  bool empty() const { return !truthy(value_); }
  // One the platform could have issued: a JSON integer, or a text of 1 to 128 characters
  // (code points of well-formed UTF-8) without control, bidirectional or other format
  // characters, other than "." and "..". Only such an id is used: it goes into paths
  // percent-encoded, so only a control or format character could change a log line or
  // what a terminal shows, and only a dot segment a path.
  bool usable() const;
  // Decimal digits for a number, the text itself for a string.
  std::string text() const { return text_form(value_); }
  const Json& json() const { return value_; }

  friend bool operator==(const NodeId& id, const Json& value) { return id.value_ == value; }

 private:
  Json value_;
};

// The largest task count a state file may hold: every count up to it is exact in a
// floating-point JSON reader as well.
inline constexpr long long MAX_TASK_COUNT = 1LL << 53;

// The worker's progress (state.json: node_id, started_at, tasks_completed, total_earned, in
// this order). Absent or null totals read as 0.
struct Progress {
  NodeId node_id;
  std::string started_at;  // local time of the last save; empty (null in the file) before one
  long long tasks_completed = 0;
  double total_earned = 0.0;
};

// The stored progress; no node and zero totals when there is no file. Throws
// FileFormatError naming the state file when `tasks_completed` is not a whole number from 0
// to MAX_TASK_COUNT or `total_earned` is not a finite number.
Progress load_progress();
// Writes the progress (non-ASCII escaped, mode 0600), creating CONFIG_DIR (0700) when it
// is missing.
void save_progress(const Progress& progress);

}  // namespace zelvo::store
