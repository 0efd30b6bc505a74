#include "store/worker_lock.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"
#include "store/login.h"
#include "store/record.h"

namespace zelvo::store {

using detail::load_object;
using detail::PLAIN_MODE;

namespace {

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

}  // namespace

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

}  // namespace zelvo::store
