// The user's wish that the worker take no new task for a while (`zelvo pause`): kept in a
// file of its own, so that it outlives a restart of the worker.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "store/files.h"

namespace zelvo::store {

inline constexpr HomePath PAUSE_FILE{".zelvo/pause.json"};

// The longest pause a user may ask for.
inline constexpr std::chrono::hours MAX_PAUSE{7 * 24};

struct PauseWish {
  double since = 0;             // wall-clock seconds when it was asked for
  std::optional<double> until;  // its end; none: until `zelvo resume`

  // Whether it still holds back tasks at `now` (wall-clock seconds).
  bool active(double now) const { return !until || now < *until; }
  bool operator==(const PauseWish&) const = default;
};

// "30m", "2h", "1h30m" (hours, then minutes, each a whole number) as a duration from one
// minute up to MAX_PAUSE; nullopt for anything else.
std::optional<std::chrono::minutes> parse_pause_duration(std::string_view text);

// The end of a pause as the status and the log show it: "15:30" on the day of `now`,
// "2026-12-19 15:30" on another.
std::string pause_end_text(double until, double now);

// The stored wish; nullopt when there is none. Throws FileFormatError naming the file when
// it is damaged.
std::optional<PauseWish> load_pause();
// Writes the wish (mode 0600, through a rename), creating CONFIG_DIR when it is missing.
void save_pause(const PauseWish& wish);
// Deletes the stored wish; a missing file is no failure.
void remove_pause();
// Deletes the stored wish only while it is `wish`: an expired pause that the worker ends
// never takes a newer one with it.
void remove_pause_if(const PauseWish& wish);

}  // namespace zelvo::store
