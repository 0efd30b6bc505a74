// Local wall-clock time stamps.
#pragma once

#include <string>

namespace zelvo {

// The local date and time as 2026-12-15T10:04:05.123456; the point and the fraction are
// left out when the microseconds are zero.
std::string local_iso_now();

// A wall-clock time (seconds since the epoch) as local 2026-12-15 10:04:05.
std::string local_date_time(double epoch_seconds);

// Seconds since the epoch, with a fraction (the wall clock).
double wall_seconds();

// Seconds from an arbitrary origin on the monotonic clock, for durations.
double monotonic_seconds();

}  // namespace zelvo
