// Whether the poll takes new tasks now: the busy CPU, the battery, the active hours and the
// user's pause (`zelvo pause`). Each rule is logged when it changes and recorded in the
// activity file; heartbeats go on and tasks in hand finish meanwhile.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "store/pause.h"
#include "worker/background.h"

namespace zelvo::worker {

namespace detail {
struct Core;
}

class HoldBack {
 public:
  HoldBack(detail::Core& core, IdleRule idle_rule, std::filesystem::path power_supply_root,
           std::function<int()> minute_of_day);

  // For a new run: the stored pause wish, read afresh.
  void begin();
  // Takes the first sample of the busy CPU to measure from, when that rule is on.
  void start_measuring();
  // Whether no new task is taken now; logs each change of each rule.
  bool holds();
  // Reads the stored pause wish, logging a change; a damaged file counts as none.
  void read_pause_wish();

 private:
  bool busy_cpu();
  // Whether the user's pause holds now; an expired one ends here, logged and deleted.
  bool paused_by_user();

  detail::Core& core_;
  IdleRule idle_rule_;
  std::filesystem::path power_supply_root_;
  std::function<int()> minute_of_day_;
  bool busy_ = false;  // held back for the busy CPU
  bool on_battery_ = false;
  bool outside_hours_ = false;
  std::optional<store::PauseWish> pause_wish_;
};

}  // namespace zelvo::worker
