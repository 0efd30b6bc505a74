// The loopback HTTP agent that tells the platform's web page what this machine is.
//
// Binding and serving are two steps so that a process can bind, fork, and serve in the
// child: the bound server owns only the listening socket; serving creates the event loop
// and the thread that answers connections, many at a time. Probing the machine takes
// seconds, so it runs on a thread of its own, and one probe serves the reports of a few
// seconds: no page can keep the machine busy by asking again and again.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "device/origins.h"

namespace zelvo::device {

inline constexpr int AGENT_DEFAULT_PORT = 19527;
// The request line and headers together may not exceed this; a longer request line is
// answered with 414, longer headers with 431.
inline constexpr std::size_t AGENT_MAX_HEADER_BYTES = 64 * 1024;
// A client that has not sent its whole request head by then is disconnected.
inline constexpr std::chrono::seconds AGENT_READ_TIMEOUT{2};
// Connections served at once. When they are all taken, the one that has waited longest
// for its request head is dropped to make room; when none waits, new ones queue.
inline constexpr std::size_t AGENT_MAX_CONNECTIONS = 128;
// Connections the system holds until the agent takes them. A burst beyond it loses its
// connection requests, and their clients retry only after 1, 3, 7, ... seconds.
inline constexpr int AGENT_BACKLOG = 512;
// A probe of the machine answers the reports asked for within this time after it ended.
inline constexpr std::chrono::seconds AGENT_PROBE_REUSE{5};

class AgentServer {
 public:
  ~AgentServer();  // shuts down, then closes the socket
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // The port the socket is bound to (the system's choice when 0 was asked for).
  int port() const;
  bool serving() const;
  // Stops the serving loop and waits for it; a response being written is finished first.
  // The listening socket stays open until the server is destroyed. No-op when not serving.
  void shutdown();

  struct Loop;  // the serving thread and its event loop; private to the implementation

 private:
  explicit AgentServer(UniqueFd fd);
  UniqueFd fd_;  // the listening socket
  std::unique_ptr<Loop> loop_;

  friend std::unique_ptr<AgentServer> bind_agent_service(long long port);
  friend void serve_agent_service(AgentServer& server, OriginPolicy origins,
                                  std::chrono::milliseconds probe_reuse);
};

// Throws std::out_of_range when `port` lies outside 0-65535: for a command to refuse it
// before it says anything about the port.
void check_agent_port(long long port);
// Opens 127.0.0.1:port (address reuse on, backlog AGENT_BACKLOG). Throws when the port cannot be
// bound or lies outside 0-65535.
std::unique_ptr<AgentServer> bind_agent_service(long long port = AGENT_DEFAULT_PORT);
// Starts the serving thread with its own event loop; `origins` says which web pages may
// read the answers. Tests give a shorter `probe_reuse` rather than waiting it out. Throws
// when already serving.
void serve_agent_service(AgentServer& server, OriginPolicy origins = {},
                         std::chrono::milliseconds probe_reuse = AGENT_PROBE_REUSE);
// Both steps.
std::unique_ptr<AgentServer> start_agent_service(long long port = AGENT_DEFAULT_PORT,
                                                 OriginPolicy origins = {},
                                                 std::chrono::milliseconds probe_reuse = AGENT_PROBE_REUSE);

// The whole answer to a request head.
struct AgentResponse {
  std::string text;
  // The request was refused (malformed, oversized, an unsupported method): the rest of it
  // may still be arriving, and the server reads and drops it before closing.
  bool refused = false;
  // The request asks for the report and none was given: `text` is empty.
  bool wants_report = false;
};

// The answer to the bytes received so far on a connection, or nullopt while the request
// head is still incomplete. A head ends with a blank line and may not exceed
// AGENT_MAX_HEADER_BYTES: beyond that it is answered 414 while the request line is
// unfinished, 431 after it. A Host header that does not name the loopback address is
// answered 403. GET /detect and GET / take the report's body: without one the answer
// only says that it is wanted.
std::optional<AgentResponse> agent_response(std::string_view received, const OriginPolicy& origins,
                                            const std::string* report = nullptr);

// Whether a Host header value names this machine's loopback address (127.0.0.1,
// localhost, [::1]), with or without a port.
bool is_loopback_host(std::string_view host);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since the epoch.
std::string http_date(long long epoch_seconds);

}  // namespace zelvo::device
