// The worker's node: restoring the stored one or registering this machine anew, and the
// watchdog that registers again when the platform drops it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "api/records.h"

namespace zelvo::executor {
class ComputePool;
}

namespace zelvo::worker {

namespace detail {
struct Core;
}
class Connection;
struct Machine;

class Registration {
 public:
  Registration(detail::Core& core, Connection& connection);
  // Waits for a hardware probe that a cancelled registration left running.
  ~Registration();

  const api::NodeRecord& node_info() const { return node_info_; }
  boost::asio::awaitable<void> restore_or_register();
  // Registers and verifies a new node for this machine and saves the state.
  boost::asio::awaitable<void> register_device();
  boost::asio::awaitable<void> watchdog_loop();

 private:
  boost::asio::awaitable<Machine> examine_machine();

  detail::Core& core_;
  Connection& connection_;
  // The platform's record of the node; none (whole is null) until a restore or a
  // registration, which knows only the id and the GPU.
  api::NodeRecord node_info_;
  // The thread of the hardware probes, at normal priority and apart from the computations:
  // made by the first registration, kept until the worker ends.
  std::unique_ptr<executor::ComputePool> probes_;
};

}  // namespace zelvo::worker
