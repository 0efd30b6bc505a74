#include "base/stop_signals.h"

#include <csignal>

namespace zelvo {

StopSignals::StopSignals(boost::asio::io_context& io) : io_(io), signals_(io, SIGINT, SIGTERM) {}

void StopSignals::handle(std::function<void()> on_stop) {
  on_stop_ = std::move(on_stop);
  arm();
}

void StopSignals::arm() {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    // A signal taken off the set before cancel() is still delivered, with success.
    if (ec || cancelled_) return;
    arm();  // first, so that a cancel() in on_stop_ cancels this wait too
    on_stop_();
  });
}

void StopSignals::cancel() {
  cancelled_ = true;
  signals_.cancel();
}

void StopSignals::wait() {
  handle([this] { io_.stop(); });
  io_.run();
}

}  // namespace zelvo
