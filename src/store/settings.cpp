#include "store/settings.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "store/messages.h"
#include "store/record.h"

namespace zelvo::store {

using detail::CONFIG_MODE;
using detail::DIR_MODE;
using detail::ECHO_LIMIT;
using detail::load_object;

std::optional<ActiveHours> parse_active_hours(std::string_view text) {
  auto two_digits = [&](std::size_t at, int limit) -> std::optional<int> {
    const char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    const int n = (a - '0') * 10 + (b - '0');
    return n < limit ? std::optional<int>(n) : std::nullopt;
  };
  auto minute = [&](std::size_t at) -> std::optional<int> {
    if (text[at + 2] != ':') return std::nullopt;
    auto h = two_digits(at, 24), m = two_digits(at + 3, 60);
    if (!h || !m) return std::nullopt;
    return *h * 60 + *m;
  };
  if (text.size() != 11 || text[5] != '-') return std::nullopt;
  auto start = minute(0), end = minute(6);
  if (!start || !end || *start == *end) return std::nullopt;
  return ActiveHours{*start, *end, std::string(text)};
}

namespace {

// The task limit's texts, made from its bounds so that `config` cannot show other ones.
constexpr char digit(int n) {
  return static_cast<char>('0' + n);
}
static_assert(MIN_PARALLEL_TASKS >= 0 && MAX_PARALLEL_TASKS <= 9, "one digit each");
constexpr char MAX_PARALLEL_TEXT[] = {digit(MAX_PARALLEL_TASKS), '\0'};
constexpr char PARALLEL_RANGE_TEXT[] = {digit(MIN_PARALLEL_TASKS), '-', digit(MAX_PARALLEL_TASKS), '\0'};

const SettingInfo SETTINGS[] = {
    {.name = "run_when_idle",
     .type = SettingType::Bool,
     .default_text = "false",
     .allowed = "true/false",
     .description = messages::ABOUT_RUN_WHEN_IDLE,
     .apply = [](Settings& s, const Json& v) { s.run_when_idle = v.get<bool>(); }},
    {.name = "busy_cpu_percent",
     .type = SettingType::Percent,
     .default_text = "25",
     .allowed = "0-100",
     .description = messages::ABOUT_BUSY_CPU,
     .apply = [](Settings& s, const Json& v) { s.busy_cpu_percent = v.get<double>(); }},
    {.name = "max_parallel_tasks",
     .type = SettingType::Whole,
     .default_text = MAX_PARALLEL_TEXT,
     .allowed = PARALLEL_RANGE_TEXT,
     .description = messages::ABOUT_MAX_PARALLEL,
     .lo = MIN_PARALLEL_TASKS,
     .hi = MAX_PARALLEL_TASKS,
     .apply = [](Settings& s, const Json& v) { s.max_parallel_tasks = static_cast<int>(v.get<double>()); }},
    {.name = "run_on_battery",
     .type = SettingType::Bool,
     .default_text = "true",
     .allowed = "true/false",
     .description = messages::ABOUT_RUN_ON_BATTERY,
     .apply = [](Settings& s, const Json& v) { s.run_on_battery = v.get<bool>(); }},
    {.name = "active_hours",
     .type = SettingType::Hours,
     .default_text = messages::ALWAYS,
     .allowed = "HH:MM-HH:MM",
     .description = messages::ABOUT_ACTIVE_HOURS,
     .apply = [](Settings& s, const Json& v) { s.active_hours = parse_active_hours(v.get<std::string>()); }},
};

}  // namespace

std::span<const SettingInfo> setting_list() {
  return SETTINGS;
}

const SettingInfo* find_setting(std::string_view name) {
  for (const SettingInfo& s : SETTINGS)
    if (name == s.name) return &s;
  return nullptr;
}

std::optional<std::string> setting_problem(const SettingInfo& setting, const Json& value) {
  switch (setting.type) {
    case SettingType::Bool:
      if (!value.is_boolean()) return messages::MUST_BE_BOOL;
      break;
    case SettingType::Percent:
      if (!value.is_number() || !(value.get<double>() >= 0 && value.get<double>() <= 100))
        return messages::MUST_BE_PERCENT;
      break;
    case SettingType::Whole: {
      const double n = value.is_number() ? value.get<double>() : setting.lo - 1.0;
      if (n != std::floor(n) || n < setting.lo || n > setting.hi)
        return fmt::format(fmt::runtime(messages::MUST_BE_WHOLE), setting.lo, setting.hi);
      break;
    }
    case SettingType::Hours:
      if (!value.is_string() || !parse_active_hours(value.get_ref<const std::string&>()))
        return messages::MUST_BE_HOURS;
      break;
  }
  return std::nullopt;
}

std::string unknown_setting_problem() {
  std::string names;
  for (const SettingInfo& s : SETTINGS) names += (names.empty() ? "" : ", ") + std::string(s.name);
  return fmt::format(fmt::runtime(messages::UNKNOWN_SETTING), names);
}

Json setting_value_from_text(const SettingInfo& setting, std::string_view text) {
  switch (setting.type) {
    case SettingType::Bool:
      if (text == "true") return true;
      if (text == "false") return false;
      break;
    case SettingType::Percent:
    case SettingType::Whole: {
      double n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(n)) {
        if (n == std::floor(n) && std::fabs(n) < 1e15) return static_cast<long long>(n);
        return n;
      }
      break;
    }
    case SettingType::Hours:
      break;
  }
  return std::string(text);
}

Settings load_settings() {
  const std::filesystem::path path = SETTINGS_FILE.path();
  Settings settings;
  std::optional<Json> file = load_object(path);
  if (!file) return settings;
  auto bad = [&](std::string_view key, std::string_view problem) {
    return FileFormatError(fmt::format(fmt::runtime(messages::SETTING_IN_FILE), path.string(),
                                       take_code_points(key, ECHO_LIMIT), problem));
  };
  for (const auto& [key, value] : file->items()) {
    const SettingInfo* setting = find_setting(key);
    if (!setting) throw bad(key, unknown_setting_problem());
    if (auto problem = setting_problem(*setting, value)) throw bad(key, *problem);
    setting->apply(settings, value);
  }
  return settings;
}

Json load_settings_object() {
  return load_object(SETTINGS_FILE.path()).value_or(Json::object());
}

void save_settings_object(const Json& object) {
  Json ordered = Json::object();
  for (const SettingInfo& s : SETTINGS)
    if (const Json* v = member(object, s.name)) ordered[s.name] = *v;
  for (const auto& [key, value] : object.items())
    if (!find_setting(key)) ordered[key] = value;
  ensure_dir(CONFIG_DIR.path(), DIR_MODE);
  write_file_atomic(SETTINGS_FILE.path(), dump_indented(ordered, /*ascii_only=*/false), CONFIG_MODE);
}

}  // namespace zelvo::store
