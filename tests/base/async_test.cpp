#include "base/async.h"

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace zelvo {
namespace {

namespace asio = boost::asio;

// Waits far longer than any test runs: only a cancellation ends it.
asio::awaitable<int> wait_for_cancellation() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(5));
  co_await timer.async_wait(asio::use_awaitable);
  co_return 0;
}

// Runs attempt(step) as a coroutine of its own; with `cancel`, asks it to stop once the step
// has begun waiting.
Attempt<int> run(std::function<asio::awaitable<int>()> step, bool cancel) {
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<Attempt<int>> out;
  asio::co_spawn(io, attempt(step),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Attempt<int> a) {
                   EXPECT_FALSE(e) << error_text(e);
                   out = a;
                 }));
  if (cancel) asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(out.has_value());
  return out.value_or(Attempt<int>{});
}

TEST(Attempt, TellsCancellationFromFailureAndPassesItOn) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<int>()> step;
    bool cancel;
    std::optional<int> value;
    bool cancelled;
    const char* text;  // error_text of the failure; null when not checked
  };
  const Case cases[] = {
      {"value", []() -> asio::awaitable<int> { co_return 7; }, false, 7, false, nullptr},
      {"failure",
       []() -> asio::awaitable<int> {
         throw std::runtime_error("boom");
         co_return 0;
       },
       false, std::nullopt, false, "boom"},
      {"not a std::exception",
       []() -> asio::awaitable<int> {
         throw 42;
         co_return 0;
       },
       false, std::nullopt, false, "unknown failure"},
      {"aborted operation without a request",
       []() -> asio::awaitable<int> {
         throw boost::system::system_error(asio::error::operation_aborted);
         co_return 0;
       },
       false, std::nullopt, true, nullptr},
      {"cancelled wait", wait_for_cancellation, true, std::nullopt, true, nullptr},
      // A client that turns the interrupted exchange into a failure of its own.
      {"failure after a cancellation request",
       []() -> asio::awaitable<int> {
         try {
           co_await wait_for_cancellation();
         } catch (const boost::system::system_error&) {
         }
         throw std::runtime_error("connection dropped");
       },
       true, std::nullopt, true, "connection dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt<int> a = run(c.step, c.cancel);
    EXPECT_EQ(a.value, c.value);
    EXPECT_EQ(bool(a.failure), !c.value.has_value());
    EXPECT_EQ(a.cancelled, c.cancelled);
    if (c.text) {
      EXPECT_EQ(error_text(a.failure), c.text);
    }
    if (c.cancelled) {
      try {
        a.rethrow_if_cancelled();
        ADD_FAILURE() << "the cancellation was not passed on";
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
      }
    } else {
      EXPECT_NO_THROW(a.rethrow_if_cancelled());
    }
  }
}

}  // namespace
}  // namespace zelvo
