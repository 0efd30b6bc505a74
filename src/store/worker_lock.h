// The process record of a running worker: the lock that names it, the PID file, the
// service mark, and what status shows of them.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

#include "base/files.h"
#include "base/json.h"
#include "store/home.h"

namespace zelvo::store {

struct WorkerStatus {
  bool running = false;
  Json node_id;              // the stored state's node_id; null when absent
  std::optional<pid_t> pid;  // when running: the worker's id as its lock names it
  std::string server;        // when running: the configuration's server, or empty
};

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

}  // namespace zelvo::store
