// The local files under ~/.zelvo: the stored login, the worker's persisted progress, and
// the process record of a running worker (PID file and lock).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include <sys/types.h>

#include "base/files.h"
#include "base/json.h"

namespace zelvo::store {

// A location under the user's home directory. It is worked out from zelvo::home_dir()
// each time it is used, never at static-initialisation time, so a test that points HOME
// at a temporary directory before using it gets paths inside that directory. The program
// itself never changes HOME, so for one run every location is fixed.
class HomePath {
 public:
  explicit constexpr HomePath(const char* relative) : relative_(relative) {}
  std::filesystem::path path() const;
  operator std::filesystem::path() const { return path(); }  // NOLINT: used as a path
  std::string string() const { return path().string(); }

 private:
  const char* relative_;
};

inline constexpr HomePath CONFIG_DIR{".zelvo"};
inline constexpr HomePath CONFIG_FILE{".zelvo/config.json"};
inline constexpr HomePath STATE_FILE{".zelvo/state.json"};
inline constexpr HomePath PID_FILE{".zelvo/worker.pid"};
// Beside the PID file while the worker runs as a systemd service: the same process id.
// Signalling that worker would only make systemd start it again.
inline constexpr HomePath SERVICE_FILE{".zelvo/worker.service"};
// Held (locked) by the process that runs a worker for its whole life; never deleted.
inline constexpr HomePath LOCK_FILE{".zelvo/worker.lock"};
// The log of a worker started in the background (rotated to worker.log.1 .. .3).
inline constexpr HomePath LOG_FILE{".zelvo/worker.log"};
// What a running worker is doing beyond running (WorkerActivity); removed when it ends.
inline constexpr HomePath ACTIVITY_FILE{".zelvo/worker-status.json"};
// Optional, written by the user: how the worker shares the machine (Settings).
inline constexpr HomePath SETTINGS_FILE{".zelvo/settings.json"};

// The user's own chat service, to which inference tasks are forwarded: the `upstream`
// object of the stored login, read leniently (a member of the wrong kind reads as absent).
struct Upstream {
  std::string url;  // the text form of a stored url; empty when absent, null or ""
  std::string key;  // likewise
  // Model names as tasks give them, mapped to what the service is sent instead (any JSON
  // value, sent as it is).
  Json models = Json::object();
  // Why settings that name a service cannot be used ("url 不是文本: 5"): every task that
  // would go upstream runs simulated after a warning with this text.
  std::string fault;

  // A url and a key are stored: inference tasks go upstream.
  bool enabled() const { return !url.empty() && !key.empty(); }
};

// The stored login (config.json). Members that are absent, null or the empty string read
// as empty text, any other value as its text form, except that a server (`server`,
// `server_url`) must be text naming an http:// or https:// address, else FileFormatError
// naming the file.
struct Login {
  std::string server{};
  std::string server_url{};  // older files only; never written
  std::string token{};
  std::string username{};
  Upstream upstream{};

  // The one test of a login: a token is stored.
  bool logged_in() const { return !token.empty(); }
};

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

struct WorkerStatus {
  bool running = false;
  Json node_id;              // the stored state's node_id; null when absent
  std::optional<pid_t> pid;  // when running: the worker's id as its lock names it
  std::string server;        // when running: the configuration's server, or empty
};

// Raised when config.json or state.json exists but cannot be read or does not hold a JSON
// object, or when a stored server or the state's totals are out of range. The message is one line that names
// the file, says what is wrong with it in plain words and what to do about it. The damaged
// file is left as it is.
class FileFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The upstream settings in `stored`, the `upstream` object of a stored login.
Upstream read_upstream(const Json& stored);
// The stored login; an empty one when there is no file.
Login load_login();
// Writes the login (non-ASCII as is) with mode 0600, creating CONFIG_DIR (0700) when it is
// missing; replaces the whole file through a rename. The upstream is written as {} when it
// has no url.
void save_login(const Login& login);
// The configuration file's object as it is (an empty one when there is none), for showing
// its members without judging them.
Json load_config();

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

struct Settings {
  // Take no new task while the machine's other processes use more than busy_cpu_percent
  // of its CPU (all cores together) over the last minute.
  bool run_when_idle = false;
  double busy_cpu_percent = 25;  // 0 to 100
  int max_parallel_tasks = 3;    // 1 to 3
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

// The stored progress; no node and zero totals when there is no file. Throws
// FileFormatError naming the state file when `tasks_completed` is not a whole number from 0
// to MAX_TASK_COUNT or `total_earned` is not a finite number.
Progress load_progress();
// Writes the progress (non-ASCII escaped, mode 0600), creating CONFIG_DIR (0700) when it
// is missing.
void save_progress(const Progress& progress);

// Closes up what an earlier version or a loose umask left open: an existing CONFIG_DIR to
// 0700, existing state and PID files to 0600. Links are not followed; failures are ignored
// (the files stay usable).
void tighten_modes();

// The exclusive lock on LOCK_FILE that the process running a worker holds for its whole
// life. A PID file counts only while its lock is held: whoever finds the lock free knows
// that no worker runs and that any PID file is stale.
//
// The lock belongs to the open file, not to a process: a forked child shares it, and it is
// released when the last descriptor of it closes (the process ends). The descriptor is
// closed on exec, so programs that the worker runs never hold it.
class WorkerLock {
 public:
  // Takes the lock and deletes a stale PID file; nullopt when another process holds it.
  // A command that merely looks at the lock holds it for an instant, so a holder is
  // given a moment (a fraction of a second) to let go before the lock counts as taken.
  // Throws FileError when LOCK_FILE cannot be opened (CONFIG_DIR must exist).
  static std::optional<WorkerLock> acquire();

  // Makes the lock name this process: a record lock (fcntl) on the same file, which the
  // kernel reports with the holder's process id. Called by the process that runs the
  // worker, after any fork (a record lock belongs to a process and is not inherited).
  // Such a lock is lost when the process closes any descriptor of the file, so the
  // worker's process never looks at the lock itself. Throws FileError when it cannot.
  void name_holder();

 private:
  explicit WorkerLock(UniqueFd fd) : fd_(std::move(fd)) {}
  // Destruction only closes this process's descriptor; an explicit unlock would release
  // the lock for a forked child as well. The lock itself is released when no process
  // holds a descriptor of it any more.
  UniqueFd fd_;
};

// Whether a worker runs: a live process holds the lock and is named by it (name_holder).
// The PID file decides nothing, so a planted or damaged one can neither hide a worker nor
// aim a signal. Looking while the lock is free deletes a PID file as stale (never
// signalling anything).
bool is_worker_running();
// The process id of the worker that runs, as the lock names it, deleting nothing: the
// only process that stop signals and that status and start show.
std::optional<pid_t> running_worker_pid();
// The process id in the PID file; nullopt when there is no file or it holds no valid id.
std::optional<pid_t> read_pid();
// Writes a process id (this process's own when none is given), mode 0600. CONFIG_DIR must
// exist.
void write_pid(std::optional<pid_t> pid = std::nullopt);
// Records that this process runs the worker as a systemd service (SERVICE_FILE, 0600).
void write_service_mark();
// Whether the worker `pid` runs as a systemd service, as its own record says.
bool run_by_service(pid_t pid);
// Deletes the PID file; a missing file is no failure.
void remove_pid();
// Deletes the PID file (and the service record) only while it names `pid`: a worker
// ending, or a command cleaning up after a process that has gone, never deletes the
// record of another worker.
void remove_pid_naming(pid_t pid);

WorkerStatus get_worker_status();

// What a running worker writes about itself for `status`, whenever one of these changes.
// Times are wall-clock seconds since the epoch.
struct WorkerActivity {
  pid_t pid = 0;                             // the worker's process: a record naming another is not its own
  double started = 0;                        // when the worker started
  std::optional<double> last_heartbeat;      // the last heartbeat the platform took
  std::optional<double> reconnecting_since;  // the first failed heartbeat since then
  // Why new tasks are held back, if at all.
  bool busy_cpu = false;
  bool on_battery = false;
  std::optional<std::string> outside_hours;  // the active hours it is outside of
  bool paused = false;                       // the user's pause wish (`zelvo pause`)
  std::optional<double> paused_until;        // its end; none while paused until `resume`
  std::string version;                       // of the program that runs the worker
  std::optional<double> reloaded;            // the last reload of settings and pause wish
  // The totals of the state file when the worker started, to tell what this run added.
  long long tasks_at_start = 0;
  double earned_at_start = 0;

  bool holding_back() const { return busy_cpu || on_battery || outside_hours || paused; }
  bool operator==(const WorkerActivity&) const = default;
};

// Writes ACTIVITY_FILE (mode 0600) through a rename; throws FileError when it cannot.
void save_activity(const WorkerActivity& activity);
// The record in ACTIVITY_FILE; nullopt when there is none or it is damaged or incomplete
// (it only adds to what status shows, so a bad record is passed over).
std::optional<WorkerActivity> load_activity();
// Deletes ACTIVITY_FILE; a missing file is no failure, nor is one that cannot be deleted.
void remove_activity();

}  // namespace zelvo::store
