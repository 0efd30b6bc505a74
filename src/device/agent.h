// The loopback HTTP agent that tells the platform's web page what this machine is.
//
// Binding and serving are two steps so that a process can bind, fork, and serve in the
// child: the bound server owns only the listening socket; serving creates the event loop
// and the one thread that answers connections, one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::device {

inline constexpr int AGENT_DEFAULT_PORT = 19527;
// The request line and headers together may not exceed this; a longer request line is
// answered with 414, longer headers with 431.
inline constexpr std::size_t AGENT_MAX_HEADER_BYTES = 64 * 1024;
// A client that has not sent its whole request head by then is disconnected.
inline constexpr std::chrono::seconds AGENT_READ_TIMEOUT{2};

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
  explicit AgentServer(int fd);
  int fd_;
  std::unique_ptr<Loop> loop_;

  friend std::unique_ptr<AgentServer> bind_agent_service(long long port);
  friend void serve_agent_service(AgentServer& server);
};

// Opens 127.0.0.1:port (address reuse on, backlog 5). Throws when the port cannot be
// bound or lies outside 0-65535.
std::unique_ptr<AgentServer> bind_agent_service(long long port = AGENT_DEFAULT_PORT);
// Starts the serving thread with its own event loop. Throws when already serving.
void serve_agent_service(AgentServer& server);
// Both steps.
std::unique_ptr<AgentServer> start_agent_service(long long port = AGENT_DEFAULT_PORT);

// The whole answer to a request head.
struct AgentResponse {
  std::string text;
  // The request was refused (malformed, oversized, an unsupported method): the rest of it
  // may still be arriving, and the server reads and drops it before closing.
  bool refused = false;
};

// The answer to the bytes received so far on a connection, or nullopt while the request
// head is still incomplete. A head ends with a blank line and may not exceed
// AGENT_MAX_HEADER_BYTES: beyond that it is answered 414 while the request line is
// unfinished, 431 after it. Builds the report for GET /detect and throws when that fails.
std::optional<AgentResponse> agent_response(std::string_view received);

// The body of GET /detect: probes the machine and writes the report on one line.
std::string agent_report_body();

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since the epoch.
std::string http_date(long long epoch_seconds);

}  // namespace zelvo::device
