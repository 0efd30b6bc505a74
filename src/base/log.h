// Process-wide logging: one line per record on standard output,
// "%H:%M:%S [logger] LEVEL: message", threshold INFO. When standard output is the
// journal (a systemd service), "<priority>[logger] LEVEL: message" instead. A log file
// may be added; its lines begin with the date as well ("%Y-%m-%d %H:%M:%S ..."), so that
// weeks of it can be read. A message is always one line of its own (see log_safe).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace zelvo {

// A log file is rotated before it would grow past this size, and this many old files are
// kept beside it (worker.log.1 the newest, then .2, .3).
inline constexpr std::size_t LOG_FILE_MAX_BYTES = 5 * 1024 * 1024;
inline constexpr int LOG_FILE_KEEP = 3;

// Configures logging once; later calls do nothing.
void setup_logging();

// The named logger ("zelvo", "zelvo.worker", "zelvo.executor"), created on first use.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Text as it goes into a log line: line feed, carriage return, tab and the other control
// characters as visible escapes (\n, \r, \t, \x1b, \u009b), a byte that is not part of
// well-formed UTF-8 as \xNN, and the invisible characters that reorder or mark the
// direction of text (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as
// U+FFFD. Outside text in a message can then neither begin a line of its own (which the
// journal would read with a priority prefix of its choosing) nor disguise what is shown.
std::string log_safe(std::string_view text);

// A sink that appends log lines to `path`, created with mode 0600 (an
// existing file is set to 0600). Only a regular file is written to, and opening it never
// blocks (a FIFO put in its place is refused). Before a line would take the file past `max_bytes` the
// file is renamed to path.1, older ones move up to path.`keep` (the oldest is dropped),
// and a new file is begun. Failures to write are dropped: logging never stops the program.
// Throws FileError when the file cannot be opened or is not a regular file.
std::shared_ptr<spdlog::sinks::sink> rotating_file_sink(const std::filesystem::path& path,
                                                        std::size_t max_bytes = LOG_FILE_MAX_BYTES,
                                                        int keep = LOG_FILE_KEEP);

// Sends every logger's lines, present and future, also to a rotating_file_sink at `path`.
// Call it before other threads log. Throws FileError when the file cannot be opened.
void add_log_file(const std::filesystem::path& path);

// Writes `message` as an INFO record of the logger `name` to the log files only, not to
// standard output: what the terminal shows as console text is kept in the file as well.
// Does nothing when no log file was added.
void log_to_files(const std::string& name, std::string_view message);

}  // namespace zelvo
