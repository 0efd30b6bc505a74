// Calling the HTTP client from tests: one request run to completion on a given io_context,
// a plain GET, a port that refuses connections, and the text of a failure of one kind.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/http.h"

namespace zelvo::test {

// Runs `op` on `io` until it is done and returns its answer (or throws its failure).
http::Response run(boost::asio::io_context& io, boost::asio::awaitable<http::Response> op);

http::Request get(std::string url);

// A loopback port that nothing listens on: bound once, then released.
int closed_port();

// Expects `call` to throw exactly `Error` (not one of the other kinds) and returns its text.
template <class Error, class F>
std::string failure_of(F call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong kind of failure: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no failure";
  return {};
}

}  // namespace zelvo::test
