#include "store/activity.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "base/files.h"
#include "base/json.h"
#include "store/record.h"

namespace zelvo::store {

using detail::load_object;
using detail::PLAIN_MODE;

void save_activity(const WorkerActivity& activity) {
  auto optional_number = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  Json record{{"pid", activity.pid},
              {"started", activity.started},
              {"last_heartbeat", optional_number(activity.last_heartbeat)},
              {"reconnecting_since", optional_number(activity.reconnecting_since)},
              {"busy_cpu", activity.busy_cpu},
              {"on_battery", activity.on_battery},
              {"outside_hours", activity.outside_hours ? Json(*activity.outside_hours) : Json(nullptr)},
              {"paused", activity.paused},
              {"paused_until", optional_number(activity.paused_until)},
              {"version", activity.version},
              {"reloaded", optional_number(activity.reloaded)},
              {"tasks_at_start", activity.tasks_at_start},
              {"earned_at_start", activity.earned_at_start}};
  write_file_atomic(ACTIVITY_FILE.path(), dump_indented(record, /*ascii_only=*/true), PLAIN_MODE);
}

std::optional<WorkerActivity> load_activity() {
  std::optional<Json> record;
  try {
    record = load_object(ACTIVITY_FILE.path());
  } catch (const FileFormatError&) {
    return std::nullopt;
  }
  if (!record) return std::nullopt;
  auto get = [&](std::string_view key) { return member(*record, key); };
  // Up to the end of the year 9999: anything later is no time a worker wrote, and could
  // not be shown as a date.
  auto time = [](const Json* v) {
    return v->is_number() && v->get<double>() >= 0 && v->get<double>() < 253402300800.0;
  };
  auto optional_time = [&](std::string_view key, std::optional<double>& out) {
    const Json* v = get(key);
    if (!v || v->is_null()) return true;
    if (!time(v)) return false;
    out = v->get<double>();
    return true;
  };
  WorkerActivity a;
  const Json* pid = get("pid");
  const Json* started = get("started");
  const Json* busy = get("busy_cpu");
  const Json* battery = get("on_battery");
  const Json* hours = get("outside_hours");
  if (!pid || !pid->is_number_unsigned() || pid->get<std::uint64_t>() == 0 ||
      pid->get<std::uint64_t>() > INT_MAX)
    return std::nullopt;
  if (!started || !time(started) || !busy || !busy->is_boolean() || !battery || !battery->is_boolean())
    return std::nullopt;
  if (hours && !hours->is_null() && !hours->is_string()) return std::nullopt;
  if (!optional_time("last_heartbeat", a.last_heartbeat) ||
      !optional_time("reconnecting_since", a.reconnecting_since) ||
      !optional_time("paused_until", a.paused_until) || !optional_time("reloaded", a.reloaded))
    return std::nullopt;
  // Members a record of an older worker may lack; a wrong kind passes as absent.
  if (const Json* v = get("paused"); v && v->is_boolean()) a.paused = v->get<bool>();
  if (const Json* v = get("version"); v && v->is_string()) a.version = v->get<std::string>();
  if (const Json* v = get("tasks_at_start"); v && v->is_number_integer())
    a.tasks_at_start = v->get<long long>();
  if (const Json* v = get("earned_at_start"); v && v->is_number() && std::isfinite(v->get<double>()))
    a.earned_at_start = v->get<double>();
  a.pid = static_cast<pid_t>(pid->get<std::uint64_t>());
  a.started = started->get<double>();
  a.busy_cpu = busy->get<bool>();
  a.on_battery = battery->get<bool>();
  if (hours && hours->is_string()) a.outside_hours = hours->get<std::string>();
  return a;
}

void remove_activity() {
  try {
    remove_file(ACTIVITY_FILE.path());
  } catch (const FileError&) {
  }
}

}  // namespace zelvo::store
