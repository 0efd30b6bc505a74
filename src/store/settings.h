// How the worker shares the machine (settings.json): the settings, their one list, and
// the reading and writing of the file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "store/home.h"

namespace zelvo::store {

// How the worker shares the machine with its user. Every member is optional in the file;
// without a file the worker behaves as it always has.
// Local times of day, in minutes after midnight, between which the worker takes tasks;
// `end` before `start` wraps past midnight ("22:00-07:30").
struct ActiveHours {
  int start = 0;
  int end = 0;
  std::string text;  // as written in the file

  bool contains(int minute_of_day) const {
    return start < end ? minute_of_day >= start && minute_of_day < end
                       : minute_of_day >= start || minute_of_day < end;
  }
};

// How many tasks a worker runs at once: the range of max_parallel_tasks, whose default is
// the most. The worker takes no more whatever the file says.
inline constexpr int MIN_PARALLEL_TASKS = 1;
inline constexpr int MAX_PARALLEL_TASKS = 3;

struct Settings {
  // Take no new task while the machine's other processes use more than busy_cpu_percent
  // of its CPU (all cores together) over the last minute.
  bool run_when_idle = false;
  double busy_cpu_percent = 25;                 // 0 to 100
  int max_parallel_tasks = MAX_PARALLEL_TASKS;  // MIN_PARALLEL_TASKS to MAX_PARALLEL_TASKS
  // false: take no new task while the machine runs on battery.
  bool run_on_battery = true;
  // Take new tasks only within these hours; always when absent.
  std::optional<ActiveHours> active_hours;
};

// "HH:MM-HH:MM" (00:00 to 23:59, start and end different) as ActiveHours; nullopt for
// anything else.
std::optional<ActiveHours> parse_active_hours(std::string_view text);

// The known settings, one row each: the settings reader, `zelvo config` and the check of
// the manual all take this list, so a new setting shows everywhere at once.
enum class SettingType { Bool, Percent, Whole, Hours };
struct SettingInfo {
  const char* name;
  SettingType type;
  const char* default_text;                         // the default as `config` shows it
  const char* allowed;                              // the allowed values in short: "true/false", "1-3"
  const char* description;                          // one line, for `config` and the manual
  int lo = 0, hi = 0;                               // the range of a Whole setting
  void (*apply)(Settings&, const Json&) = nullptr;  // takes a value that setting_problem passed
};
std::span<const SettingInfo> setting_list();
// The row named `name`; nullptr for an unknown name.
const SettingInfo* find_setting(std::string_view name);
// What is wrong with `value` for this setting, in words ("应为 true 或 false"); nullopt when
// it is a good value.
std::optional<std::string> setting_problem(const SettingInfo& setting, const Json& value);
// What is said of an unknown setting: "不是已知的设置 (已知: …)".
std::string unknown_setting_problem();
// A value typed on the command line as the JSON value the file would hold, by the
// setting's type: true/false as booleans, numbers as numbers, anything else as text (which
// setting_problem then refuses unless the setting is text).
Json setting_value_from_text(const SettingInfo& setting, std::string_view text);
// The settings file's object as it is (empty when there is none), unknown members
// included; FileFormatError when it is damaged.
Json load_settings_object();
// Writes the settings file (mode 0600, through a rename): the known settings in the list's
// order, then any other members in their order. Creates CONFIG_DIR when it is missing.
void save_settings_object(const Json& object);

// The settings in SETTINGS_FILE; the defaults when there is none. Throws FileFormatError
// naming the file and the member when the file is not a JSON object, a member has the
// wrong type or is out of range, or a member is unknown (a misspelt name would otherwise
// be silently ignored).
Settings load_settings();

}  // namespace zelvo::store
