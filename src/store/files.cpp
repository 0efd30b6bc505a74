#include "store/files.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "store/messages.h"

namespace zelvo::store {

namespace {

constexpr mode_t DIR_MODE = 0700;
constexpr mode_t CONFIG_MODE = 0600;
// The state and PID files tell others what this account earns and runs: owner only too.
constexpr mode_t PLAIN_MODE = 0600;

// What a user can do about a damaged file, said after what is wrong with it.
// A value from outside, as a message repeats it: cut short, so a huge one cannot flood it.
constexpr size_t ECHO_LIMIT = 64;

std::string remedy(const std::filesystem::path& path) {
  if (path == CONFIG_FILE.path()) return messages::REMEDY_CONFIG;
  if (path == STATE_FILE.path()) return messages::REMEDY_STATE;
  return messages::REMEDY_OTHER;
}

[[noreturn]] void damaged(const std::filesystem::path& path, std::string_view problem) {
  throw FileFormatError(fmt::format(fmt::runtime(messages::DAMAGED), path.string(), problem, remedy(path)));
}

// The parser's complaint in plain words: where the text stops being JSON.
std::string json_problem(std::string_view text, const JsonError& e) {
  if (trim(text).empty()) return messages::NOT_JSON_EMPTY;
  const std::string what = e.what();
  long line = 0, column = 0, levels = 0;
  const size_t at = what.find(" at line ");
  if (at == std::string::npos ||
      std::sscanf(what.c_str() + at, " at line %ld, column %ld", &line, &column) != 2)
    return messages::NOT_JSON;
  if (const size_t deep = what.find("nesting deeper than", at);
      deep != std::string::npos && std::sscanf(what.c_str() + deep, "nesting deeper than %ld", &levels) == 1)
    return fmt::format(fmt::runtime(messages::NOT_JSON_TOO_DEEP), line, column, levels);
  return fmt::format(fmt::runtime(messages::NOT_JSON_AT), line, column);
}

// The file's JSON object, or nullopt when the file does not exist.
std::optional<Json> load_object(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(path);
  } catch (const FileError& e) {
    damaged(path, fmt::format(fmt::runtime(messages::UNREADABLE), e.what()));
  }
  if (!text) return std::nullopt;
  Json value;
  try {
    value = parse_json(*text);
  } catch (const JsonError& e) {
    damaged(path, json_problem(*text, e));
  }
  if (!value.is_object()) damaged(path, messages::NOT_OBJECT);
  return value;
}

// A process id as the PID file holds it: decimal digits, white space around them allowed.
// Zero and negative ids would address process groups, so they never count as an id.
std::optional<pid_t> parse_pid(std::string_view raw) {
  const std::string text = trim(raw);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  long long value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || value <= 0 || value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Empty text for a member that is absent, null or the empty string; else its text form.
std::string member_text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return !v || v->is_null() || *v == "" ? std::string() : text_form(*v);
}

// `message` names the member with its one placeholder, and may take one more value.
template <typename... Args>
[[noreturn]] void state_error(std::string_view key, const char* message, Args&&... args) {
  damaged(STATE_FILE.path(), fmt::format(fmt::runtime(message), key, std::forward<Args>(args)...));
}

// A stored server: text that names an http:// or https:// address, or empty when absent.
// Anything else could only fail later with a less helpful message.
std::string server_text(const Json& config, std::string_view key) {
  const std::string text = member_text(config, key);
  if (text.empty()) return text;
  if (!member(config, key)->is_string())
    damaged(CONFIG_FILE.path(), fmt::format(fmt::runtime(messages::NOT_TEXT), key));
  if (!starts_with_ignoring_case(text, "http://") && !starts_with_ignoring_case(text, "https://"))
    damaged(CONFIG_FILE.path(),
            fmt::format(fmt::runtime(messages::NOT_HTTP), key, take_code_points(text, ECHO_LIMIT)));
  return text;
}

// chmod of `path` when it is a directory (`dir`) or a regular file; a link is left alone.
void tighten(const std::filesystem::path& path, bool dir, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !(dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) return;
  if ((st.st_mode & 07777) != mode) (void)::chmod(path.c_str(), mode);
}

[[noreturn]] void lock_error(const char* what) {
  int err = errno;
  throw FileError(fmt::format("[Errno {}] {}: '{}' ({})", err, std::strerror(err), LOCK_FILE.string(), what));
}

// One attempt at the worker's lock: the open descriptor holding it, or none when another
// process holds it.
UniqueFd try_lock() {
  UniqueFd fd(::open(LOCK_FILE.path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) lock_error("open");
  int rc;
  while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return fd;
  int err = errno;
  fd.reset();
  errno = err;
  if (err == EWOULDBLOCK) return {};
  lock_error("flock");
}

// The process that runs a worker, as the record lock on LOCK_FILE names it: a process that
// holds the lock and still lives, whatever a PID file says. Commands that look at the worker
// take only the flock, never this lock, so it names nothing else.
std::optional<pid_t> lock_holder() {
  UniqueFd fd(::open(LOCK_FILE.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0)
    return std::nullopt;
  return probe.l_pid;
}

// With the lock held no worker runs, so a PID file is a leftover of one that was killed.
void remove_stale_pid() {
  try {
    remove_file(SERVICE_FILE.path());
    remove_file(ACTIVITY_FILE.path());
    remove_pid();
  } catch (const FileError&) {
    // A record we cannot delete still names no worker.
  }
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

std::filesystem::path HomePath::path() const {
  return home_dir() / relative_;
}

Json load_config() {
  return load_object(CONFIG_FILE.path()).value_or(Json::object());
}

// The faults are those of settings that name a service, in the order it would meet them.
Upstream read_upstream(const Json& stored) {
  Upstream up;
  const Json* url = member(stored, "url");
  const Json* models = member(stored, "models");
  up.url = member_text(stored, "url");
  if (const Json* key = member(stored, "key"); key && truthy(*key)) up.key = text_form(*key);
  if (url && !truthy(*url)) up.url.clear();
  if (models && models->is_object()) up.models = *models;
  if (!up.enabled()) return up;
  if (!url->is_string())
    up.fault = "url 不是文本: " + dump_line(*url, false);
  else if (models && !models->is_object())
    up.fault = "models 不是对象: " + dump_line(*models, false);
  return up;
}

Login load_login() {
  const Json config = load_config();
  Login login;
  login.server = server_text(config, "server");
  login.server_url = server_text(config, "server_url");
  login.token = member_text(config, "token");
  login.username = member_text(config, "username");
  if (const Json* upstream = member(config, "upstream"); upstream && upstream->is_object())
    login.upstream = read_upstream(*upstream);
  return login;
}

void save_login(const Login& login) {
  const Upstream& up = login.upstream;
  Json upstream =
      up.url.empty() ? Json::object() : Json{{"url", up.url}, {"key", up.key}, {"models", up.models}};
  ensure_dir(CONFIG_DIR.path(), DIR_MODE);
  tighten_modes();
  write_file_atomic(CONFIG_FILE.path(),
                    dump_indented(Json{{"server", login.server},
                                       {"token", login.token},
                                       {"username", login.username},
                                       {"upstream", std::move(upstream)}},
                                  /*ascii_only=*/false),
                    CONFIG_MODE);
}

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
     .default_text = "3",
     .allowed = "1-3",
     .description = messages::ABOUT_MAX_PARALLEL,
     .lo = 1,
     .hi = 3,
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

void tighten_modes() {
  tighten(CONFIG_DIR.path(), /*dir=*/true, DIR_MODE);
  tighten(STATE_FILE.path(), /*dir=*/false, PLAIN_MODE);
  tighten(PID_FILE.path(), /*dir=*/false, PLAIN_MODE);
}

std::optional<WorkerLock> WorkerLock::acquire() {
  // Commands that look at the lock hold it for microseconds; a worker waits that out.
  for (int attempt = 0;; ++attempt) {
    if (UniqueFd fd = try_lock()) {
      remove_stale_pid();
      return WorkerLock(std::move(fd));
    }
    if (attempt == 10) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

void WorkerLock::name_holder() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int rc;
  while ((rc = ::fcntl(fd_.get(), F_SETLK, &lock)) != 0 && errno == EINTR) {
  }
  if (rc != 0) lock_error("fcntl");
}

bool is_worker_running() {
  if (lock_holder()) return true;
  // No worker runs; a PID file left behind is deleted while the flock is ours.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(PID_FILE.path(), ec))) return false;
  if (UniqueFd fd = try_lock()) remove_stale_pid();
  return false;
}

std::optional<pid_t> running_worker_pid() {
  return lock_holder();
}

std::optional<pid_t> read_pid() {
  auto text = read_file_if_exists(PID_FILE.path());
  if (!text) return std::nullopt;
  return parse_pid(*text);
}

void write_pid(std::optional<pid_t> pid) {
  write_file_atomic(PID_FILE.path(), std::to_string(pid.value_or(::getpid())), PLAIN_MODE);
}

void write_service_mark() {
  write_file_atomic(SERVICE_FILE.path(), std::to_string(::getpid()), PLAIN_MODE);
}

bool run_by_service(pid_t pid) {
  try {
    auto text = read_file_if_exists(SERVICE_FILE.path());
    return text && parse_pid(*text) == pid;
  } catch (const FileError&) {
    return false;
  }
}

void remove_pid() {
  remove_file(PID_FILE.path());
}

void remove_pid_naming(pid_t pid) {
  try {
    if (run_by_service(pid)) remove_file(SERVICE_FILE.path());
    if (read_pid() != pid) return;
  } catch (const FileError&) {
    return;
  }
  remove_pid();
}

WorkerStatus get_worker_status() {
  // Shown as stored: the totals are not judged here, and any server is shown as it is.
  const Json state = load_object(STATE_FILE.path()).value_or(Json::object());
  const Json config = load_config();
  WorkerStatus status;
  status.running = is_worker_running();
  const Json* node_id = member(state, "node_id");
  status.node_id = node_id ? *node_id : Json(nullptr);
  if (!status.running) return status;
  status.pid = running_worker_pid();
  const Json* server = member(config, "server");
  status.server = server ? text_form(*server) : "";
  return status;
}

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
