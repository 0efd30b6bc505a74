// Process-wide logging: one line per record on standard output,
// "%H:%M:%S [logger] LEVEL: message", threshold INFO. When standard output is the
// journal (a systemd service), "<priority>[logger] LEVEL: message" instead.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace zelvo {

// Configures logging once; later calls do nothing.
void setup_logging();

// The named logger ("zelvo", "zelvo.worker", "zelvo.executor"), created on first use.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

}  // namespace zelvo
