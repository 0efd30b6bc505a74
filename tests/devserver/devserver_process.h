// A zelvo-devserver started for one test: on 127.0.0.1, on a free port that it picks
// itself, stopped with SIGTERM when the object goes away.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "support/child.h"
#include "support/paths.h"

namespace zelvo::test {

class DevServer {
 public:
  // Extra command-line options; --port 0 is added. Fails the test when it does not start.
  explicit DevServer(std::vector<std::string> options = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  const std::string& url() const { return url_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Sends SIGTERM and waits; true when it exited with status 0.
  bool stop();

 private:
  std::optional<Child> process_;
  std::string url_;
};

// One request with a JSON body (when given) and a bearer token (when not empty).
http::Response call(const std::string& url, const std::string& method, const std::string& path,
                    const std::string& token = "", std::optional<std::string> body = std::nullopt,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
// The same, with the answer's body parsed; fails the test on a body that is not JSON.
struct JsonReply {
  int status;
  Json body;
};
JsonReply api(const std::string& url, const std::string& method, const std::string& path,
              const std::string& token = "", const Json& body = Json());
// The "detail" text of an answer, or empty.
std::string detail(const JsonReply& r);
// Registers and verifies a node for the token's user; returns its id.
int64_t add_node(const std::string& url, const std::string& token, const std::string& hwid = "");
// Polls the node's assigned list until the generator has put `count` tasks there.
Json wait_for_tasks(const std::string& url, const std::string& token, int64_t node, size_t count = 1);
// `zelvo start -f` in the background with HOME and PATH only, its output appended to
// `log`. The worker waits ten times less between its steps (zelvo-fast) unless a test
// that is about the production intervals asks for the built zelvo.
Child start_worker(const std::string& home, const std::string& log,
                   const std::string& program = ZELVO_FAST_BIN);

// Logs in and returns the token.
std::string login(const std::string& url, const std::string& user, const std::string& password);

}  // namespace zelvo::test
