#include "base/log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/files.h"
#include "base/text.h"

namespace zelvo {

namespace {

// The texts the log writes of its own.
struct LogMessages {
  // lines lost, the first's and the last's time (hh:mm:ss)
  const char* lines_lost = "⚠️ 日志写入失败，丢失 {} 行 ({}–{})";
};
constexpr LogMessages LOG_MESSAGES;

// One text per level, indexed by spdlog's level: trace, debug, info, warn, err, critical.
using LevelTexts = std::array<std::string_view, 6>;

// Level names as users of the program know them: DEBUG, INFO, WARNING, ERROR.
constexpr LevelTexts LEVEL_NAMES = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
// The priority prefix that the journal reads off the start of a line ("<3>" is an error).
constexpr LevelTexts JOURNAL_PRIORITIES = {"<7>", "<7>", "<6>", "<4>", "<3>", "<2>"};

template <const LevelTexts& texts>
std::string_view level_text(const spdlog::details::log_msg& msg) {
  auto level = static_cast<std::size_t>(msg.level);
  return texts[std::min(level, texts.size() - 1)];
}

// The message as one safe line: log lines carry the platform's texts (error details,
// model names, ids), and those must neither reach a terminal as escape sequences nor
// make lines of their own.
std::string safe_message(const spdlog::details::log_msg& msg) {
  return log_safe(std::string_view(msg.payload.data(), msg.payload.size()));
}

// A pattern flag that appends what `text` makes of the record.
template <auto text>
class Flag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto shown = text(msg);
    dest.append(shown.data(), shown.data() + shown.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<Flag>(); }
};

// Under a systemd service standard output is the journal's stream, named in JOURNAL_STREAM
// as "device:inode". The variable is also inherited by shells started from a desktop
// session, so only a stream that is really our standard output counts.
bool stdout_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (!stream || ::fstat(STDOUT_FILENO, &st) != 0) return false;
  return fmt::format("{}:{}", st.st_dev, st.st_ino) == stream;
}

constexpr const char* TERMINAL_PATTERN = "%H:%M:%S [%n] %*: %~";
constexpr const char* FILE_PATTERN = "%Y-%m-%d %H:%M:%S [%n] %*: %~";

std::unique_ptr<spdlog::formatter> line_formatter(const char* pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<Flag<level_text<LEVEL_NAMES>>>('*')
      .add_flag<Flag<level_text<JOURNAL_PRIORITIES>>>('&')
      .add_flag<Flag<safe_message>>('~');
  formatter->set_pattern(pattern);
  return formatter;
}

std::shared_ptr<spdlog::sinks::sink> shared_sink() {
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    // The journal stamps every line itself and files it by the priority prefix.
    s->set_formatter(line_formatter(stdout_is_journal() ? "%&[%n] %*: %~" : TERMINAL_PATTERN));
    return s;
  }();
  return sink;
}

// Appends lines to a file that only its owner may read, and rotates it by size.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, int keep)
      : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep) {
    set_formatter_(line_formatter(FILE_PATTERN));
    open();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (fd_ && size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    if (!fd_) {
      try {
        open();  // the last rotation could not begin a new file; try again
      } catch (const FileError&) {
        return lose(msg);
      }
    }
    // A full disk costs lines, not the worker; once writing works again one line says how
    // many went and when.
    if (lost_ > 0) {
      spdlog::memory_buf_t gap;
      std::string text = fmt::format(fmt::runtime(LOG_MESSAGES.lines_lost), lost_, clock_time(first_lost_),
                                     clock_time(last_lost_));
      formatter_->format(spdlog::details::log_msg(msg.time, {}, msg.logger_name, spdlog::level::warn, text),
                         gap);
      if (!append(gap)) return lose(msg);
      lost_ = 0;
    }
    if (!append(line)) lose(msg);
  }
  void flush_() override {}  // every line goes straight to the file

 private:
  void open() {
    // O_NOFOLLOW: the log is never written through a link planted in its place.
    // O_NONBLOCK: a FIFO in its place cannot hold the worker up, waiting for a reader.
    UniqueFd fd(
        ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd) {
      int err = errno;
      throw FileError(fmt::format("[Errno {}] {}: '{}' (open)", err, std::strerror(err), path_.string()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw FileError(fmt::format("'{}' 不是普通文件", path_.string()));
    // A file left by an earlier version, or created under a loose umask, is closed up too.
    (void)::fchmod(fd.get(), 0600);
    size_ = static_cast<std::size_t>(st.st_size);
    fd_ = std::move(fd);
    torn_ = false;
  }
  // Writes one whole line; a failed or short write is taken back, so that the next line
  // does not begin inside this one. When even that fails, the next line begins on a line
  // of its own.
  bool append(const spdlog::memory_buf_t& line) {
    std::string_view text(line.data(), line.size());
    if (torn_) {
      if (write_all(fd_.get(), "\n") != 1) return false;
      ++size_;
      torn_ = false;
    }
    std::size_t written = write_all(fd_.get(), text);
    if (written == text.size()) {
      size_ += written;
      return true;
    }
    if (written > 0 && ::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) {
      size_ += written;
      torn_ = true;
    }
    return false;
  }
  void lose(const spdlog::details::log_msg& msg) {
    if (lost_++ == 0) first_lost_ = msg.time;
    last_lost_ = msg.time;
  }
  static std::string clock_time(spdlog::log_clock::time_point t) {
    std::time_t seconds = spdlog::log_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
  }
  std::filesystem::path numbered(int n) const {
    return n == 0 ? path_ : std::filesystem::path(path_.string() + "." + std::to_string(n));
  }
  void rotate() {
    fd_.reset();
    if (keep_ <= 0) ::unlink(path_.c_str());
    for (int n = keep_; n >= 1; --n) (void)::rename(numbered(n - 1).c_str(), numbered(n).c_str());
    try {
      open();
    } catch (const FileError&) {
    }
  }

  std::filesystem::path path_;
  std::size_t max_bytes_;
  int keep_;
  UniqueFd fd_;
  std::size_t size_ = 0;
  bool torn_ = false;     // the file ends inside a line that could not be taken back
  std::size_t lost_ = 0;  // lines not written since the last that was
  spdlog::log_clock::time_point first_lost_, last_lost_;
};

std::mutex registry_mutex;
std::vector<std::shared_ptr<spdlog::logger>> our_loggers;
std::vector<std::shared_ptr<spdlog::sinks::sink>> file_sinks;

}  // namespace

std::string log_safe(std::string_view text) {
  return rewrite_text(text, [](const TextChar& c, std::string& out) {
    switch (c.kind) {
      case CharKind::plain:
        out += c.bytes;
        break;
      case CharKind::c0:
        out += c.code == '\n'   ? "\\n"
               : c.code == '\r' ? "\\r"
               : c.code == '\t' ? "\\t"
                                : fmt::format("\\x{:02x}", static_cast<unsigned>(c.code));
        break;
      case CharKind::del:
      case CharKind::invalid:
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c.code));
        break;
      case CharKind::c1:
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c.code));
        break;
      case CharKind::format:
        out += REPLACEMENT_CHARACTER;
        break;
    }
  });
}

void setup_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    spdlog::set_level(spdlog::level::info);
    get_logger("zelvo");
  });
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  std::lock_guard lock(registry_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  for (const auto& sink : file_sinks) logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  our_loggers.push_back(logger);
  return logger;
}

std::shared_ptr<spdlog::sinks::sink> rotating_file_sink(const std::filesystem::path& path,
                                                        std::size_t max_bytes, int keep) {
  return std::make_shared<RotatingFileSink>(path, max_bytes, keep);
}

void add_log_file(const std::filesystem::path& path) {
  auto sink = rotating_file_sink(path);
  std::lock_guard lock(registry_mutex);
  file_sinks.push_back(sink);
  for (const auto& logger : our_loggers) logger->sinks().push_back(sink);
}

void log_to_files(const std::string& name, std::string_view message) {
  const spdlog::details::log_msg msg(name, spdlog::level::info,
                                     spdlog::string_view_t(message.data(), message.size()));
  std::lock_guard lock(registry_mutex);
  for (const auto& sink : file_sinks) sink->log(msg);
}

}  // namespace zelvo
