#include "worker/files.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"

namespace zelvo::worker {

namespace {

constexpr mode_t DIR_MODE = 0700;
constexpr mode_t CONFIG_MODE = 0600;
// The state and PID files hold nothing secret: readable by others, as files usually are.
constexpr mode_t PLAIN_MODE = 0644;

// The file's JSON object, or nullopt when the file does not exist.
std::optional<Json> load_object(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(path);
  } catch (const FileError& e) {
    throw FileFormatError(fmt::format("cannot read {}: {}", path.string(), e.what()));
  }
  if (!text) return std::nullopt;
  Json value;
  try {
    value = parse_json(*text);
  } catch (const JsonError& e) {
    throw FileFormatError(fmt::format("{} is not valid JSON: {}", path.string(), e.what()));
  }
  if (!value.is_object())
    throw FileFormatError(fmt::format("{} does not hold a JSON object", path.string()));
  return value;
}

// A process id as the PID file holds it: decimal digits, white space around them allowed.
// Zero and negative ids would address process groups, so they never count as an id.
std::optional<pid_t> parse_pid(std::string_view text) {
  const std::string_view blanks = " \t\n\r\v\f";
  size_t b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(blanks) - b + 1);
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long long value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || value <= 0 || value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::optional<pid_t> read_pid_file() {
  auto text = read_file_if_exists(PID_FILE.path());
  if (!text) return std::nullopt;
  return parse_pid(*text);
}

}  // namespace

std::filesystem::path HomePath::path() const { return home_dir() / relative_; }

ClientConfig load_config() {
  return load_object(CONFIG_FILE.path()).value_or(Json::object());
}

void save_config(const ClientConfig& config) {
  ensure_dir(CONFIG_DIR.path(), DIR_MODE);
  write_file_atomic(CONFIG_FILE.path(), dump_indented(config, /*ascii_only=*/false), CONFIG_MODE);
}

WorkerState load_state() {
  if (auto state = load_object(STATE_FILE.path())) return *state;
  return Json{{"node_id", nullptr}, {"started_at", nullptr}};
}

void save_state(const WorkerState& state) {
  ensure_dir(CONFIG_DIR.path(), DIR_MODE);
  write_file_atomic(STATE_FILE.path(), dump_indented(state, /*ascii_only=*/true), PLAIN_MODE);
}

bool is_worker_running() {
  std::optional<pid_t> pid;
  try {
    auto text = read_file_if_exists(PID_FILE.path());
    if (!text) return false;
    pid = parse_pid(*text);
  } catch (const FileError&) {
    pid.reset();  // unreadable: as stale as a dead process
  }
  if (pid && ::kill(*pid, 0) == 0) return true;
  try {
    remove_pid();
  } catch (const FileError&) {
    // A record we cannot delete still names no worker of ours.
  }
  return false;
}

void write_pid(std::optional<pid_t> pid) {
  write_file_atomic(PID_FILE.path(), std::to_string(pid.value_or(::getpid())), PLAIN_MODE);
}

void remove_pid() { remove_file(PID_FILE.path()); }

WorkerStatus get_worker_status() {
  WorkerState state = load_state();
  ClientConfig config = load_config();
  WorkerStatus status;
  status.running = is_worker_running();
  const Json* node_id = member(state, "node_id");
  status.node_id = node_id ? *node_id : Json(nullptr);
  if (!status.running) return status;
  try {
    status.pid = read_pid_file();
  } catch (const FileError&) {
    status.pid.reset();
  }
  const Json* server = member(config, "server");
  status.server = server ? text_form(*server) : "";
  return status;
}

}  // namespace zelvo::worker
