#include "devserver/devserver_process.h"

#include <csignal>
#include <thread>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace zelvo::test {

DevServer::DevServer(std::vector<std::string> options) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args = {ZELVO_DEVSERVER_BIN, "--port", "0"};
  args.insert(args.end(), options.begin(), options.end());
  try {
    process_.emplace(args, SpawnOptions{.out = {Output::Pipe}});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return;
  }
  // The first line names the URL; everything after it is left unread.
  std::string line;
  pollfd pfd{process_->out(), POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    if (poll(&pfd, 1, 30000) <= 0) break;
    char buf[256];
    ssize_t n = read(process_->out(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  process_->close_out();
  auto at = line.find("http://");
  auto end = line.find('\n', at);
  if (at == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "zelvo-devserver did not start: " << line;
    return;
  }
  url_ = line.substr(at, end - at);
}

bool DevServer::stop() {
  if (!process_) return false;
  process_->signal(SIGTERM);
  int status = process_->wait();
  process_.reset();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

DevServer::~DevServer() {
  stop();
}

http::Response call(const std::string& url, const std::string& method, const std::string& path,
                    const std::string& token, std::optional<std::string> body,
                    std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = method;
  req.url = url + path;
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return http::fetch(std::move(req), http::Timeouts::all(timeout));
}

JsonReply api(const std::string& url, const std::string& method, const std::string& path,
              const std::string& token, const Json& body) {
  std::optional<std::string> text;
  if (!body.is_null()) text = body.dump();
  auto res = call(url, method, path, token, text);
  auto parsed = try_parse_json(res.body);
  EXPECT_TRUE(parsed.has_value()) << method << " " << path << " answered " << res.status << ": " << res.body;
  return {res.status, parsed.value_or(Json())};
}

std::string login(const std::string& url, const std::string& user, const std::string& password) {
  auto r = api(url, "POST", "/api/auth/login", "", {{"username", user}, {"password", password}});
  EXPECT_EQ(r.status, 200) << r.body.dump();
  auto* token = member(r.body, "token");
  return token && token->is_string() ? token->get<std::string>() : std::string();
}

std::string detail(const JsonReply& r) {
  auto* d = member(r.body, "detail");
  return d && d->is_string() ? d->get<std::string>() : std::string();
}

int64_t add_node(const std::string& url, const std::string& token, const std::string& hwid) {
  auto reg = api(url, "POST", "/api/devices/register", token,
                 {{"gpu_name", "Test GPU"},
                  {"cpu_cores", 8},
                  {"ram_gb", 15.5},
                  {"os_info", "Linux 6.1"},
                  {"device_type", "pc"},
                  {"network_type", "unknown"},
                  {"device_hwid", hwid}});
  EXPECT_EQ(reg.status, 200) << reg.body.dump();
  int64_t node = reg.body.value("node_id", int64_t{0});
  EXPECT_EQ(reg.body.value("fingerprint", std::string()).size(), 64u);
  auto code = reg.body.value("verify_code", std::string());
  EXPECT_EQ(
      api(url, "POST", "/api/devices/" + std::to_string(node) + "/verify", token, {{"code", code}}).status,
      200);
  return node;
}

Json wait_for_tasks(const std::string& url, const std::string& token, int64_t node, size_t count) {
  for (int i = 0; i < 100; ++i) {
    auto r = api(url, "GET", "/api/tasks/pool/assigned/" + std::to_string(node), token);
    if (r.status == 200 && r.body["tasks"].size() >= count) return r.body["tasks"];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "no task was generated";
  return Json::array();
}

Child start_worker(const std::string& home, const std::string& log, const std::string& program) {
  std::vector<std::string> env = {"HOME=" + home,
                                  std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
  return Child({program, "start", "-f"},
               {.env = env, .out = {Output::File, log, true}, .err = {Output::SameAsOut}});
}

}  // namespace zelvo::test
