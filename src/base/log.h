// Process-wide logging: one line per record on standard output,
// "%H:%M:%S [logger] LEVEL: message", threshold INFO. When standard output is the
// journal (a systemd service), "<priority>[logger] LEVEL: message" instead. A log file
// may be added; it gets the same lines as a terminal would.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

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

// A sink that appends the terminal's log lines to `path`, created with mode 0600 (an
// existing file is set to 0600). Before a line would take the file past `max_bytes` the
// file is renamed to path.1, older ones move up to path.`keep` (the oldest is dropped),
// and a new file is begun. Failures to write are dropped: logging never stops the program.
// Throws FileError when the file cannot be opened.
std::shared_ptr<spdlog::sinks::sink> rotating_file_sink(const std::filesystem::path& path,
                                                        std::size_t max_bytes = LOG_FILE_MAX_BYTES,
                                                        int keep = LOG_FILE_KEEP);

// Sends every logger's lines, present and future, also to a rotating_file_sink at `path`.
// Call it before other threads log. Throws FileError when the file cannot be opened.
void add_log_file(const std::filesystem::path& path);

}  // namespace zelvo
