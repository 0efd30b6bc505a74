#include "store/progress.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "store/messages.h"
#include "store/record.h"

namespace zelvo::store {

using detail::damaged;
using detail::DIR_MODE;
using detail::load_object;
using detail::PLAIN_MODE;

namespace {

// `message` names the member with its one placeholder, and may take one more value.
template <typename... Args>
[[noreturn]] void state_error(std::string_view key, const char* message, Args&&... args) {
  damaged(STATE_FILE.path(), fmt::format(fmt::runtime(message), key, std::forward<Args>(args)...));
}

// The totals of a state file into `totals`; FileFormatError naming the file when they are
// out of range.
void read_totals(const Json& state, Progress& progress) {
  if (const Json* t = member(state, "tasks_completed"); t && !t->is_null()) {
    constexpr auto limit = static_cast<double>(MAX_TASK_COUNT);
    if (t->is_number_unsigned() && t->get<std::uint64_t>() <= static_cast<std::uint64_t>(MAX_TASK_COUNT)) {
      progress.tasks_completed = static_cast<long long>(t->get<std::uint64_t>());
    } else if (t->is_number_integer() && !t->is_number_unsigned()) {
      // nlohmann stores non-negative integers as unsigned, so this one is below zero.
      state_error("tasks_completed", messages::NEGATIVE);
    } else if (t->is_number_float()) {
      double v = t->get<double>();
      if (!std::isfinite(v) || v != std::floor(v)) state_error("tasks_completed", messages::NOT_WHOLE);
      if (v < 0) state_error("tasks_completed", messages::NEGATIVE);
      if (v > limit) state_error("tasks_completed", messages::ABOVE, MAX_TASK_COUNT);
      progress.tasks_completed = static_cast<long long>(v);
    } else if (t->is_number()) {
      state_error("tasks_completed", messages::ABOVE, MAX_TASK_COUNT);
    } else {
      state_error("tasks_completed", messages::NOT_NUMBER);
    }
  }
  if (const Json* e = member(state, "total_earned"); e && !e->is_null()) {
    if (!e->is_number() || !std::isfinite(e->get<double>()))
      state_error("total_earned", messages::NOT_FINITE);
    progress.total_earned = e->get<double>();
  }
}

}  // namespace

Progress load_progress() {
  Progress progress;
  const std::optional<Json> state = load_object(STATE_FILE.path());
  if (!state) return progress;
  if (const Json* id = member(*state, "node_id")) progress.node_id = NodeId(*id);
  if (const Json* at = member(*state, "started_at"); at && at->is_string())
    progress.started_at = at->get<std::string>();
  read_totals(*state, progress);
  return progress;
}

void save_progress(const Progress& progress) {
  const Json state{{"node_id", progress.node_id.json()},
                   {"started_at", progress.started_at.empty() ? Json(nullptr) : Json(progress.started_at)},
                   {"tasks_completed", progress.tasks_completed},
                   {"total_earned", progress.total_earned}};
  ensure_dir(CONFIG_DIR.path(), DIR_MODE);
  write_file_atomic(STATE_FILE.path(), dump_indented(state, /*ascii_only=*/true), PLAIN_MODE);
}

bool NodeId::usable() const {
  if (value_.is_number_integer() || value_.is_number_unsigned()) return true;
  if (!value_.is_string()) return false;
  const std::string& s = value_.get_ref<const std::string&>();
  if (s == "." || s == "..") return false;
  size_t count = 0;
  for (size_t at = 0; at < s.size(); ++count) {
    const TextChar c = read_text_char(s, at);
    if (c.kind != CharKind::plain || is_format_character(c.code)) return false;
    at += c.bytes.size();
  }
  return count >= 1 && count <= 128;
}

}  // namespace zelvo::store
