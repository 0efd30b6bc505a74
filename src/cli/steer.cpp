// Steering a worker from the command line: its log (logs), its settings (config), a pause
// in taking tasks (pause, resume), and its state for scripts (status --json).
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/exit_status.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "store/files.h"
#include "store/outbox.h"
#include "store/pause.h"

namespace zelvo::cli {

namespace {

using namespace std::chrono_literals;

// A value from outside, as a message repeats it.
constexpr size_t ECHO_LIMIT = 64;
// How long a command waits for a running worker to confirm a reload.
constexpr auto RELOAD_WAIT = 3s;
// How often `logs -f` looks for new lines and for a rotation.
constexpr auto FOLLOW_PAUSE = 200ms;

std::string shown(std::string_view text) {
  return take_code_points(text, ECHO_LIMIT);
}

// ---- logs ----

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) {
  interrupted = 1;
}

// Ctrl+C (or SIGTERM) ends following; the pause between looks is cut short by it.
void catch_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the sleep returns at once
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Copies what `fd` holds from its position to its end to standard output, as written.
void copy_rest(int fd) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    write_all(STDOUT_FILENO, std::string_view(buf, static_cast<size_t>(n)));
  }
}

// The last `count` lines of `text` (a last line without its line break counts).
std::string_view last_lines(std::string_view text, long long count) {
  if (count <= 0 || text.empty()) return {};
  size_t from = text.size() - (text.back() == '\n' ? 1 : 0);
  for (; count > 0; --count) {
    const size_t nl = from == 0 ? std::string_view::npos : text.rfind('\n', from - 1);
    if (nl == std::string_view::npos) return text;
    from = nl;
  }
  return text.substr(from + 1);
}

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Follows the log like `tail -F`: new lines as they are written, and on a rotation the
// rest of the old file, then the new one from its start.
void follow(UniqueFd fd, const std::filesystem::path& path) {
  catch_interrupts();
  ino_t inode = inode_of(fd.get());
  while (!interrupted) {
    copy_rest(fd.get());
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && now.st_ino != inode) {
      copy_rest(fd.get());  // written to the old file before it was renamed
      if (UniqueFd next(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); next) {
        fd = std::move(next);
        inode = inode_of(fd.get());
        continue;
      }
    } else if (struct stat own{};
               ::fstat(fd.get(), &own) == 0 && own.st_size < ::lseek(fd.get(), 0, SEEK_CUR)) {
      ::lseek(fd.get(), 0, SEEK_SET);  // cut short in place: read it again from the start
    }
    std::this_thread::sleep_for(FOLLOW_PAUSE);
  }
}

// ---- reaching a running worker ----

// Asks a running worker to read its settings and pause wish again, and says whether it
// confirmed that in time. A worker run by systemd is reloaded through systemd.
void reach_worker() {
  auto& out = console::out();
  const std::optional<pid_t> pid = store::running_worker_pid();
  if (!pid) {
    out.print(msg::NOT_RUNNING);
    return;
  }
  if (store::run_by_service(*pid)) {
    out.print(msg::SERVICE_RELOAD, *pid);
    return;
  }
  const double asked = wall_seconds();
  const auto begin = std::chrono::steady_clock::now();
  if (::kill(*pid, SIGHUP) != 0) {
    out.print(msg::SIGNAL_FAILED, *pid, std::strerror(errno));
    throw ExitStatus{1};
  }
  while (std::chrono::steady_clock::now() - begin < RELOAD_WAIT) {
    std::this_thread::sleep_for(20ms);
    const auto a = store::load_activity();
    if (a && a->pid == *pid && a->reloaded && *a->reloaded >= asked) {
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
      out.print(msg::RELOADED, *pid, took.count());
      return;
    }
  }
  out.print(msg::NOT_CONFIRMED, *pid, std::chrono::seconds(RELOAD_WAIT).count());
  throw ExitStatus{1};
}

// ---- config ----

// A stored value as `config` shows it: text as it is, anything else as JSON.
std::string value_text(const Json& v) {
  return shown(v.is_string() ? v.get<std::string>() : dump_line(v, false));
}

std::string current_text(const Json& file, const store::SettingInfo& s) {
  const Json* v = member(file, s.name);
  return v ? value_text(*v) : std::string(s.default_text);
}

const store::SettingInfo& known_setting(std::string_view key) {
  const store::SettingInfo* setting = store::find_setting(key);
  if (!setting) {
    console::out().print(msg::UNKNOWN_KEY, shown(key), store::unknown_setting_problem());
    throw ExitStatus{1};
  }
  return *setting;
}

void print_settings(const Json& file) {
  console::Table table;
  table.title(fmt::format(fmt::runtime(msg::CONFIG_TITLE), store::SETTINGS_FILE.string()));
  table.add_column(msg::COLUMN_NAME, "bold cyan");
  table.add_column(msg::COLUMN_VALUE, "green");
  table.add_column(msg::COLUMN_DEFAULT, "");
  table.add_column(msg::COLUMN_ALLOWED, "");
  table.add_column(msg::COLUMN_ABOUT, "dim");
  for (const store::SettingInfo& s : store::setting_list())
    table.add_row({s.name, current_text(file, s), s.default_text, s.allowed, s.description});
  console::out().print(table);
  console::out().print(msg::CONFIG_HINT);
}

// ---- status --json ----

// A wall-clock time as local ISO 8601 with its offset: 2026-12-18T15:30:00+08:00.
Json iso_time(const std::optional<double>& t) {
  if (!t) return nullptr;
  const auto secs = static_cast<std::time_t>(*t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  const long offset = tm.tm_gmtoff / 60;
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                     std::labs(offset) / 60, std::labs(offset) % 60);
}

// A member of the stored login as text, or null when absent or empty.
Json login_member(const Json& config, std::string_view key) {
  const Json* v = member(config, key);
  return v && truthy(*v) ? Json(text_form(*v)) : Json(nullptr);
}

}  // namespace

void print_status_json() {
  const Json config = store::load_config();
  const store::WorkerStatus status = store::get_worker_status();
  std::optional<store::WorkerActivity> activity;
  if (status.running && status.pid)
    if (auto a = store::load_activity(); a && a->pid == *status.pid) activity = a;
  std::optional<store::PauseWish> wish;
  try {
    wish = store::load_pause();
  } catch (const store::FileFormatError&) {
  }

  Json holding_back = Json::array();
  std::optional<double> paused_until;
  Json tasks = nullptr, earned = nullptr;
  if (activity) {
    if (activity->busy_cpu) holding_back.push_back("busy");
    if (activity->on_battery) holding_back.push_back("battery");
    if (activity->outside_hours) holding_back.push_back("hours");
    if (activity->paused) holding_back.push_back("paused");
    paused_until = activity->paused_until;
    try {
      const store::Progress progress = store::load_progress();
      tasks = std::max(0LL, progress.tasks_completed - activity->tasks_at_start);
      earned = std::max(0.0, progress.total_earned - activity->earned_at_start);
    } catch (const store::FileFormatError&) {
    }
  } else if (wish && wish->active(wall_seconds())) {
    paused_until = wish->until;  // the wish a worker started now would find
  }
  const Json record{
      {"running", status.running},
      {"pid", status.running && status.pid ? Json(*status.pid) : Json(nullptr)},
      {"service", status.running && status.pid && store::run_by_service(*status.pid)},
      {"node_id", status.node_id},
      {"server", login_member(config, "server")},
      {"username", login_member(config, "username")},
      {"version", activity && !activity->version.empty() ? Json(activity->version) : Json(nullptr)},
      {"holding_back", holding_back},
      {"paused_until", iso_time(paused_until)},
      {"reconnecting_since", iso_time(activity ? activity->reconnecting_since : std::nullopt)},
      {"last_heartbeat", iso_time(activity ? activity->last_heartbeat : std::nullopt)},
      {"tasks_this_run", tasks},
      {"earned_this_run", earned},
      {"pending_reports", store::count_reports()},
  };
  write_all(STDOUT_FILENO, dump_indented(record, /*ascii_only=*/false) + "\n");
}

void cmd_logs(long long lines, bool follow_log) {
  auto& out = console::out();
  if (lines < 0) {
    out.print(msg::BAD_LINE_COUNT, lines);
    throw ExitStatus{1};
  }
  if (const auto pid = store::running_worker_pid(); pid && store::run_by_service(*pid)) {
    out.print(msg::LOG_IN_JOURNAL);
    out.print(msg::JOURNAL_HINT);
    return;
  }
  const std::filesystem::path path = store::LOG_FILE.path();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) {
      out.print(msg::LOG_UNREADABLE, path.string(), std::strerror(errno));
      throw ExitStatus{1};
    }
    out.print(msg::NO_LOG_FILE, path.string());
    out.print(msg::LOG_WHERE);
    out.print(msg::JOURNAL_HINT);
    throw ExitStatus{1};
  }
  std::string text;
  if (!read_all(fd.get(), text)) {
    out.print(msg::LOG_UNREADABLE, path.string(), std::strerror(errno));
    throw ExitStatus{1};
  }
  std::string_view tail = last_lines(text, lines);
  write_all(STDOUT_FILENO, tail);
  if (!tail.empty() && tail.back() != '\n') write_all(STDOUT_FILENO, "\n");
  if (follow_log) follow(std::move(fd), path);
}

void cmd_config(const std::string& key, const std::string& value, const std::optional<std::string>& unset) {
  auto& out = console::out();
  if (unset) {
    if (!key.empty() || !value.empty()) {
      out.print(msg::UNSET_WITH_VALUE);
      throw ExitStatus{1};
    }
    Json file = store::load_settings_object();
    // A member of the file that is no setting (a misspelt one) may be taken out too.
    if (!member(file, *unset)) {
      const store::SettingInfo& s = known_setting(*unset);
      out.print(msg::UNSET_ALREADY, s.name, s.default_text);
      return;
    }
    file.erase(*unset);
    store::save_settings_object(file);
    const store::SettingInfo* s = store::find_setting(*unset);
    out.print(msg::UNSET, shown(*unset), s ? s->default_text : "-");
    reach_worker();
    return;
  }
  if (key.empty()) {
    print_settings(store::load_settings_object());
    return;
  }
  const store::SettingInfo& setting = known_setting(key);
  if (value.empty()) {
    out.print(console::Text(current_text(store::load_settings_object(), setting)));
    return;
  }
  Json parsed = store::setting_value_from_text(setting, value);
  if (auto problem = store::setting_problem(setting, parsed)) {
    out.print(msg::BAD_VALUE, setting.name, *problem, shown(value));
    throw ExitStatus{1};
  }
  Json file = store::load_settings_object();
  file[setting.name] = parsed;
  store::save_settings_object(file);
  out.print(msg::SAVED, setting.name, value_text(parsed));
  reach_worker();
}

void cmd_pause(const std::string& duration) {
  auto& out = console::out();
  const double now = wall_seconds();
  store::PauseWish wish{.since = now, .until = std::nullopt};
  if (!duration.empty()) {
    const auto d = store::parse_pause_duration(duration);
    if (!d) {
      out.print(msg::BAD_DURATION, shown(duration));
      throw ExitStatus{1};
    }
    wish.until = now + static_cast<double>(std::chrono::seconds(*d).count());
  }
  store::save_pause(wish);
  if (wish.until)
    out.print(msg::PAUSED_UNTIL, store::pause_end_text(*wish.until, now));
  else
    out.print(msg::PAUSED);
  out.print(msg::PAUSE_KEEPS);
  reach_worker();
}

void cmd_resume() {
  auto& out = console::out();
  bool paused = true;  // a damaged record is taken out as well
  try {
    const auto wish = store::load_pause();
    paused = wish && wish->active(wall_seconds());
  } catch (const store::FileFormatError&) {
  }
  store::remove_pause();
  out.print(paused ? msg::RESUMED : msg::NOT_PAUSED);
  if (paused || store::running_worker_pid()) reach_worker();
}

}  // namespace zelvo::cli
