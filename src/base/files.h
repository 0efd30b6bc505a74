// Whole-file reads, crash-safe whole-file writes, an owned file descriptor and whole
// reads and writes on a descriptor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace zelvo {

// An operating-system failure on a file, with the path and the system's description.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns one open file descriptor and closes it exactly once: when it is reset, assigned
// over or goes out of scope. release() hands the descriptor on without closing it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd` in its place.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Appends what `fd` gives until its end, or until `out` holds more than `limit` bytes.
// A read interrupted by a signal is retried; false on any other failure (errno says which).
bool read_all(int fd, std::string& out, size_t limit = SIZE_MAX);
// Writes all of `data`, retrying interrupted and partial writes. Returns how many bytes
// went out: less than data.size() on a failure (errno says which).
size_t write_all(int fd, std::string_view data);

// The most that read_file reads; the program's own files are a few hundred bytes.
constexpr size_t MAX_READ_SIZE = 1024 * 1024;

// The whole content of a regular file of at most MAX_READ_SIZE bytes; throws FileError
// when it cannot be read, and for a FIFO, device, directory or larger file (a symbolic
// link is followed to what it names).
std::string read_file(const std::filesystem::path& path);
// The whole content, or nullopt when the file does not exist; other failures throw as above.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// Replaces the file's content: writes a temporary file in the same directory with `mode`,
// flushes it to disk and renames it over the target, so a crash never leaves half a file.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Creates the directory and any missing parents; directories it creates get `mode`,
// an existing directory is left as it is.
void ensure_dir(const std::filesystem::path& path, mode_t mode);

// Deletes a file; a missing file is no failure. Other failures throw FileError.
void remove_file(const std::filesystem::path& path);

// The user's home directory: $HOME, else the password database entry.
std::filesystem::path home_dir();

}  // namespace zelvo
