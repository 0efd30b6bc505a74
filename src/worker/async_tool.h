// Running an external tool from a coroutine: the event loop keeps turning while the tool
// works, and a tool that overruns its limit is killed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zelvo::worker {

// Runs argv[0] found on PATH, without a shell, with empty standard input and standard
// error discarded. Returns its standard output once it has exited within `limit`,
// whatever its exit status; nullopt when it is missing, cannot be started or overruns.
boost::asio::awaitable<std::optional<std::string>> tool_output_async(std::vector<std::string> argv,
                                                                      std::chrono::milliseconds limit);

}  // namespace zelvo::worker
