// Where the local files live (~/.zelvo and the files in it), what a damaged one raises,
// and closing up their modes.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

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

// Raised when config.json or state.json exists but cannot be read or does not hold a JSON
// object, or when a stored server or the state's totals are out of range. The message is one line that names
// the file, says what is wrong with it in plain words and what to do about it. The damaged
// file is left as it is.
class FileFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Closes up what an earlier version or a loose umask left open: an existing CONFIG_DIR to
// 0700, existing state and PID files to 0600. Links are not followed; failures are ignored
// (the files stay usable).
void tighten_modes();

}  // namespace zelvo::store
