#include "base/files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zelvo {

namespace {

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, int err) {
  throw FileError(fmt::format("[Errno {}] {}: '{}' ({})", err, std::strerror(err), path.string(), what));
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

bool read_all(int fd, std::string& out, size_t limit) {
  char buf[8192];
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

size_t write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  // O_NONBLOCK so that opening a FIFO does not wait for a writer; the type check below
  // then refuses it along with devices and directories.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    fail("open", path, errno);
  }
  auto refuse = [&](std::string_view why) { throw FileError(fmt::format("'{}' {}", path.string(), why)); };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("stat", path, errno);
  if (S_ISDIR(st.st_mode)) refuse("是目录，不是文件");
  if (!S_ISREG(st.st_mode)) refuse("不是普通文件");
  if (st.st_size > static_cast<off_t>(MAX_READ_SIZE)) refuse("超过 1 MiB");
  std::string content;
  // The size can grow while the file is read, and files under /proc report none.
  if (!read_all(fd.get(), content, MAX_READ_SIZE)) fail("read", path, errno);
  if (content.size() > MAX_READ_SIZE) refuse("超过 1 MiB");
  return content;
}

std::string read_file(const std::filesystem::path& path) {
  auto content = read_file_if_exists(path);
  if (!content) fail("open", path, ENOENT);
  return *content;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::string tmpl = path.string() + ".tmpXXXXXX";
  UniqueFd fd(::mkstemp(tmpl.data()));
  if (!fd) fail("create", tmpl, errno);
  auto abandon = [&](std::string_view what) {
    int err = errno;
    fd.reset();
    ::unlink(tmpl.c_str());
    fail(what, path, err);
  };
  if (::fchmod(fd.get(), mode) != 0) abandon("chmod");
  if (write_all(fd.get(), content) != content.size()) abandon("write");
  if (::fsync(fd.get()) != 0) abandon("fsync");
  // A failing close can be the first report of a failed write, so it is checked here
  // rather than left to the destructor.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    fail("close", path, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    fail("rename", path, err);
  }
}

void ensure_dir(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    if (built.empty() || built == built.root_path()) continue;
    if (::mkdir(built.c_str(), mode) != 0) {
      if (errno != EEXIST) fail("mkdir", built, errno);
      struct stat st {};
      if (::stat(built.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) fail("mkdir", built, ENOTDIR);
    } else {
      ::chmod(built.c_str(), mode);  // mkdir applies the umask; the mode is meant exactly
    }
  }
}

void remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("unlink", path, errno);
}

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

}  // namespace zelvo
