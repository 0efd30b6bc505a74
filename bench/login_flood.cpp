// The dev server under a login flood: THREADS threads send logins back to back for SECONDS
// seconds while one more asks /health every 20 ms. Prints the logins answered per second by
// status, and the median and 99th percentile of /health's latency. bench/login_flood.sh
// starts the server and runs it; any server on URL can be measured the same way.
//
// usage: login_flood URL USER PASSWORD [THREADS] [SECONDS]
//   PASSWORD "-" sends a wrong password (guessing); each thread otherwise logs in as
//   USER<n> (n = 1..THREADS), so that the threads do not share one account.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/json.h"

using namespace zelvo;
using Clock = std::chrono::steady_clock;

namespace {

int post_login(const std::string& url, const std::string& user, const std::string& password) {
  http::Request req;
  req.method = "POST";
  req.url = url + "/api/auth/login";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = Json{{"username", user}, {"password", password}}.dump();
  try {
    return http::fetch(std::move(req), http::Timeouts::all(std::chrono::seconds(30))).status;
  } catch (const http::HttpError&) {
    return 0;
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: login_flood URL USER PASSWORD [THREADS] [SECONDS]\n");
    return 2;
  }
  std::string url = argv[1], user = argv[2], password = argv[3];
  int threads = argc > 4 ? std::max(1, std::atoi(argv[4])) : 8;
  double seconds = argc > 5 ? std::atof(argv[5]) : 10.0;
  bool guessing = password == "-";

  std::atomic<bool> done{false};
  std::mutex mu;
  std::map<int, long> statuses;
  std::vector<std::thread> pool;
  for (int i = 1; i <= threads; ++i)
    pool.emplace_back([&, i] {
      std::string name = guessing ? user : user + std::to_string(i);
      std::string pw = guessing ? "wrong-" + std::to_string(i) : password;
      std::map<int, long> mine;
      while (!done) ++mine[post_login(url, name, pw)];
      std::lock_guard lock(mu);
      for (auto [s, n] : mine) statuses[s] += n;
    });

  std::vector<double> health_ms;
  long health_failed = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    auto t0 = Clock::now();
    http::Request req;
    req.url = url + "/health";
    try {
      if (http::fetch(std::move(req), http::Timeouts::all(std::chrono::seconds(30))).status != 200)
        ++health_failed;
    } catch (const http::HttpError&) {
      ++health_failed;
    }
    health_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done = true;
  for (auto& t : pool) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("%d thread(s) %s for %.1f s\n", threads, guessing ? "guessing" : "logging in", elapsed);
  for (auto [s, n] : statuses)
    std::printf("  status %d: %ld (%.1f/s)\n", s, n, static_cast<double>(n) / elapsed);
  std::printf("/health: %zu requests, %ld failed, p50 %.1f ms, p99 %.1f ms\n", health_ms.size(),
              health_failed, percentile(health_ms, 0.5), percentile(health_ms, 0.99));
  return 0;
}
