// Telling a cancelled coroutine step from a failed one.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

namespace zelvo {

// Whether the failure is the cancellation of an operation (an aborted operation).
bool is_cancellation(const std::exception_ptr& failure);

// The description of a failure, for messages: what() of a std::exception, "unknown failure"
// for anything else.
std::string error_text(const std::exception_ptr& failure);

// `judge(e)` for a failure that is a std::exception e; false for anything else, and for no
// failure at all.
template <typename Judge>
bool failure_is(const std::exception_ptr& failure, Judge judge) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return judge(e);
  } catch (...) {
    return false;
  }
}

// How an awaited step failed, if it did.
struct StepFailure {
  std::exception_ptr failure;  // set when the step threw
  bool cancelled = false;      // the failure is, or came with, a cancellation

  // Passes a cancellation on as an aborted operation (the failure itself when it is one),
  // so that whoever awaits the caller sees a cancellation, not the form a client gave it.
  void rethrow_if_cancelled() const;
};

// What one awaited step came to: its value, or how it failed.
template <typename T>
struct Attempt : StepFailure {
  std::optional<T> value;  // set when the step succeeded
};

template <>
struct Attempt<void> : StepFailure {};

// The value type of the awaitable that `step()` returns.
template <typename Step>
using StepValue = typename std::invoke_result_t<Step&>::value_type;

// Awaits `step()` and catches whatever it throws. A failure counts as cancelled when it is
// an aborted operation or when the awaiting coroutine has been asked to stop meanwhile: a
// client may report an interrupted exchange as a failure of its own. `step` is kept alive
// here until its awaitable has finished, so a lambda may capture the caller's locals.
template <typename Step>
boost::asio::awaitable<Attempt<StepValue<Step>>> attempt(Step step) {
  Attempt<StepValue<Step>> out{};
  try {
    if constexpr (std::is_void_v<StepValue<Step>>)
      co_await step();
    else
      out.value.emplace(co_await step());
  } catch (...) {
    out.failure = std::current_exception();
  }
  if (out.failure) {
    // Only the state is read here: awaiting any operation throws once a stop was requested.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    out.cancelled = is_cancellation(out.failure) || state.cancelled() != boost::asio::cancellation_type::none;
  }
  co_return out;
}

}  // namespace zelvo
