#include "worker/background.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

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
