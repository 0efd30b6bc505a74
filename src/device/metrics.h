// System-wide figures: processors, memory, disk space and CPU counters, read from /proc and
// statvfs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace zelvo::device::metrics {

class MetricsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether these figures can be read here: the system has a /proc memory table (Linux).
bool available(const std::filesystem::path& meminfo = "/proc/meminfo");

// Logical processors online; 0 when the system does not say.
int logical_cpu_count();

// Total physical memory in bytes (MemTotal). Throws MetricsError when it cannot be read.
std::uint64_t total_memory(const std::filesystem::path& meminfo = "/proc/meminfo");

struct DiskUsage {
  std::uint64_t total = 0;  // bytes of the file system
  std::uint64_t free = 0;   // bytes an ordinary user may still use
};
// Throws std::system_error when the file system cannot be queried.
DiskUsage disk_usage(const std::filesystem::path& path = "/");

// The machine's CPU counters from the "cpu" line of /proc/stat, in clock ticks summed over
// all processors. Throws MetricsError when they cannot be read.
struct CpuTimes {
  double total = 0;  // every state but the guest times, which user and nice already hold
  double idle = 0;   // idle and waiting for I/O
};
CpuTimes read_cpu_times(const std::filesystem::path& stat = "/proc/stat");

// The CPU time that one process has used (user and system, all its threads), in the same
// clock ticks, from its /proc/<pid>/stat. Throws MetricsError when it cannot be read.
double process_cpu_ticks(const std::filesystem::path& stat = "/proc/self/stat");

}  // namespace zelvo::device::metrics
