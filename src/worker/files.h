// The worker's files under ~/.zelvo: the stored login, the persisted progress and the
// process record of a background worker.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/types.h>

#include "base/json.h"

namespace zelvo::worker {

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

// The stored login: {server, token, username, upstream{url, key, models}}. Readers take
// members by name (zelvo::member) and validate nothing else.
using ClientConfig = Json;
// The worker's progress: {node_id, started_at, tasks_completed, total_earned}.
using WorkerState = Json;

struct WorkerStatus {
  bool running = false;
  Json node_id;                // the stored state's node_id; null when absent
  std::optional<pid_t> pid;    // when running: the PID file's id (none if it has gone since)
  std::string server;          // when running: the configuration's server, or empty
};

// Raised when config.json or state.json exists but cannot be read or does not hold a JSON
// object. The message names the file and carries the reader's or parser's description.
// The damaged file is left as it is.
class FileFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parsed configuration file, or an empty object when there is none.
ClientConfig load_config();
// Writes the configuration (non-ASCII as is) with mode 0600, creating CONFIG_DIR (0700)
// when it is missing. Replaces the whole file through a rename.
void save_config(const ClientConfig& config);

// The parsed state file, or {"node_id": null, "started_at": null} when there is none.
WorkerState load_state();
// Writes the state (non-ASCII escaped), creating CONFIG_DIR (0700) when it is missing.
void save_state(const WorkerState& state);

// Whether the PID file names a live process that this user may signal. A PID file that
// cannot be read, does not hold a process id, or names no such process is deleted.
bool is_worker_running();
// Writes a process id (this process's own when none is given). CONFIG_DIR must exist.
void write_pid(std::optional<pid_t> pid = std::nullopt);
// Deletes the PID file; a missing file is no failure.
void remove_pid();

WorkerStatus get_worker_status();

}  // namespace zelvo::worker
