#include "device/metrics.h"

#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <sys/statvfs.h>
#include <unistd.h>

#include "base/files.h"

namespace zelvo::device::metrics {

namespace {

std::string read_metrics(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const FileError& e) {
    throw MetricsError(e.what());
  }
}

}  // namespace

CpuTimes read_cpu_times(const std::filesystem::path& stat) {
  const std::string text = read_metrics(stat);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    if (label != "cpu") continue;
    std::vector<double> v;
    double x = 0;
    while (fields >> x) v.push_back(x);
    if (v.size() < 4) break;
    v.resize(8, 0.0);  // user nice system idle iowait irq softirq steal; guest time is
                       // already counted in user and nice
    CpuTimes t;
    for (double part : v) t.total += part;
    t.idle = v[3] + v[4];
    return t;
  }
  throw MetricsError(stat.string() + " 中没有 CPU 计数");
}

double process_cpu_ticks(const std::filesystem::path& stat) {
  const std::string text = read_metrics(stat);
  // The command name in parentheses may hold blanks and parentheses of its own; the
  // fields after the last ')' are: state ppid pgrp session tty_nr tpgid flags minflt
  // cminflt majflt cmajflt utime stime.
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 1));
    std::string skip;
    for (int i = 0; i < 11 && (fields >> skip); ++i) {
    }
    double utime = 0, stime = 0;
    if (fields >> utime >> stime) return utime + stime;
  }
  throw MetricsError("no CPU times in " + stat.string());
}

bool available(const std::filesystem::path& meminfo) {
  std::error_code ec;
  return std::filesystem::exists(meminfo, ec);
}

int logical_cpu_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

std::uint64_t total_memory(const std::filesystem::path& meminfo) {
  const std::string text = read_metrics(meminfo);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream fields(line.substr(9));
    unsigned long long amount = 0;
    std::string unit;
    if (!(fields >> amount)) break;
    fields >> unit;
    return unit == "kB" ? amount * 1024ULL : amount;
  }
  throw MetricsError(meminfo.string() + " 中没有 MemTotal 行");
}

DiskUsage disk_usage(const std::filesystem::path& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0)
    throw std::system_error(errno, std::generic_category(), "statvfs " + path.string());
  DiskUsage u;
  u.total = static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize;
  u.free = static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
  return u;
}

}  // namespace zelvo::device::metrics
