#include "base/async.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace zelvo {

bool is_cancellation(const std::exception_ptr& failure) {
  return failure_is(failure, [](const std::exception& e) {
    auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    return se && se->code() == boost::asio::error::operation_aborted;
  });
}

std::string error_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void StepFailure::rethrow_if_cancelled() const {
  if (!cancelled) return;
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace zelvo
