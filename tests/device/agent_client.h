// A plain socket client of the loopback agent for the device tests: raw requests in,
// raw answers out, so that the tests see exactly the bytes the agent writes.
#pragma once

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvo::device {

inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{20, 0};  // a hung server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

inline void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early on an oversized request
    sent += static_cast<size_t>(n);
  }
}

// Everything the server sends until it closes; "<timeout>" appended if it never does.
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) out += "<timeout>";
    return out;
  }
}

inline std::string exchange(int port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  send_all(fd, request);
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

struct Response {
  std::string status_line;
  std::string server;
  std::string date;
  std::vector<std::string> headers;  // after Server and Date
  std::string body;
};

inline Response parse_response(const std::string& raw) {
  Response r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.status_line = raw;
    return r;
  }
  std::istringstream head(raw.substr(0, end + 2));
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(head, line)) lines.push_back(line.substr(0, line.size() - 1));  // drop the CR
  r.status_line = lines.at(0);
  if (lines.size() > 1) r.server = lines[1];
  if (lines.size() > 2) r.date = lines[2];
  r.headers.assign(lines.begin() + std::min<size_t>(3, lines.size()), lines.end());
  r.body = raw.substr(end + 4);
  return r;
}

}  // namespace zelvo::device
