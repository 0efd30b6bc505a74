#include "worker/background.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "device/metrics.h"

namespace zelvo::worker {

namespace {

constexpr int LOWEST_PRIORITY = 19;

}  // namespace

int lower_cpu_priority() {
  const id_t self = static_cast<id_t>(::gettid());
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return 0;
  if (nice < LOWEST_PRIORITY && ::setpriority(PRIO_PROCESS, self, LOWEST_PRIORITY) == 0)
    nice = LOWEST_PRIORITY;
  return nice;
}

void lower_compute_priority() {
  lower_cpu_priority();
  // Best effort: a kernel without the idle class leaves the thread at nice 19.
  sched_param none{};
  ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
}

bool on_battery(const std::filesystem::path& root) {
  auto first_line = [](const std::filesystem::path& file) -> std::optional<std::string> {
    try {
      if (auto text = read_file_if_exists(file)) return trim(text->substr(0, text->find('\n')));
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  bool reported = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::optional<std::string> type = first_line(entry.path() / "type");
    if (!type) continue;
    if (*type == "Battery") {
      std::optional<std::string> status = first_line(entry.path() / "status");
      if (!status) continue;
      reported = true;
      if (*status == "Charging" || *status == "Full" || *status == "Not charging") return false;
    } else {
      std::optional<std::string> online = first_line(entry.path() / "online");
      if (!online) continue;
      reported = true;
      if (*online == "1") return false;
    }
  }
  return reported;
}

int local_minute_of_day() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local.tm_hour * 60 + local.tm_min;
}

IdleRule::IdleRule(std::filesystem::path system_stat, std::filesystem::path own_stat, Clock::duration window)
    : system_stat_(std::move(system_stat)), own_stat_(std::move(own_stat)), window_(window) {}

std::optional<double> IdleRule::others_busy_percent(Clock::time_point now) {
  Sample s;
  s.at = now;
  try {
    device::metrics::CpuTimes cpu = device::metrics::read_cpu_times(system_stat_);
    s.total = cpu.total;
    s.idle = cpu.idle;
    s.own = device::metrics::process_cpu_ticks(own_stat_);
  } catch (const device::metrics::MetricsError&) {
    return std::nullopt;
  }
  samples_.push_back(s);
  // Keep the newest sample that is at least a window old as the baseline.
  while (samples_.size() > 2 && samples_[1].at <= now - window_) samples_.pop_front();

  const Sample& from = samples_.front();
  const double total = s.total - from.total;
  if (total < 0) samples_.erase(samples_.begin(), samples_.end() - 1);  // counters began anew
  if (samples_.size() < 2 || total <= 0) return std::nullopt;
  const double busy = total - (s.idle - from.idle);
  const double others = busy - (s.own - from.own);
  return std::clamp(100.0 * others / total, 0.0, 100.0);
}

}  // namespace zelvo::worker
