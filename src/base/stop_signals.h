// SIGINT and SIGTERM as a request to stop, for a program that runs until asked to.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace zelvo {

// Catches SIGINT and SIGTERM from its making until its end. Made before the work starts,
// a signal that arrives meanwhile waits for the loop instead of ending the process; so
// does one that arrives while the program winds down.
class StopSignals {
 public:
  explicit StopSignals(boost::asio::io_context& io);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Calls `on_stop` on the loop's thread for every stop signal, until cancel(), after which
  // it waits no more.
  void handle(std::function<void()> on_stop);
  void cancel();
  // Turns the loop until the first stop signal; for a loop that has nothing else to do.
  void wait();

 private:
  void arm();

  boost::asio::io_context& io_;
  boost::asio::signal_set signals_;
  std::function<void()> on_stop_;
  bool cancelled_ = false;
};

}  // namespace zelvo
