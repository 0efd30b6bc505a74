// Running a ZelvoWorker in a test: a private HOME and PATH, captured log lines, and a run
// that ends the worker once a condition holds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "base/log.h"
#include "support/e2e.h"
#include "support/http_stub.h"
#include "worker/worker.h"

namespace zelvo::worker::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records every message written to the worker's and the executor's loggers.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    for (const char* name : {"zelvo.worker", "zelvo.executor"}) get_logger(name)->sinks().push_back(sink_);
  }
  ~LogCapture() {
    for (const char* name : {"zelvo.worker", "zelvo.executor"}) {
      auto& sinks = get_logger(name)->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
  }

  // "LEVEL message" for every record, in order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex_);
    return sink_->lines;
  }
  bool has(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Lines that begin with `prefix`.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  size_t count(const std::string& prefix) const { return starting(prefix).size(); }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> lines;
    using base_sink::mutex_;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      static const char* names[] = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
      lines.push_back(std::string(names[msg.level]) + " " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// A local port that nothing listens on.
inline unsigned short unused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline test::CannedResponse html_page(int status, std::string body) {
  test::CannedResponse r = test::CannedResponse::json(status, std::move(body));
  r.content_type = "text/html";
  return r;
}

// Short pauses so that a test sees many wake-ups in a fraction of a second.
inline Timings fast_timings() {
  Timings t;
  t.heartbeat_interval = 30ms;
  t.watchdog_interval = 60ms;
  t.status_report_interval = 60ms;
  t.poll_interval = 20ms;
  t.poll_first_pause = 10ms;
  t.poll_no_node_pause = 10ms;
  t.backoff_unit = 1ms;
  t.cpu_sample = 5ms;
  t.gpu_query_limit = 3s;
  t.request_timeout = 3s;
  return t;
}

// The request time-out of tests that hold answers back past it: a time-out costs little,
// and a prompt answer still comes in time on a loaded machine.
inline constexpr std::chrono::milliseconds SHORT_TIMEOUT = 500ms;

// A fake nvidia-smi: the utilisation query prints two GPUs, the name query one long name.
inline const std::string GPU_NAME = [] {
  std::string s;
  for (int i = 0; i < 75; ++i) s += "显卡";  // 150 characters
  return s;
}();

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = getenv("HOME") ? getenv("HOME") : "";
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("HOME", home_.path().c_str(), 1);
    setenv("PATH", tools_.path().c_str(), 1);
    write_tool("nvidia-smi",
               "case \"$1\" in\n"
               "  --query-gpu=utilization.gpu) printf '37\\n12\\n' ;;\n"
               "  *) echo '" +
                   GPU_NAME +
                   ", 8192, 8.6' ;;\n"
                   "esac\n");
  }
  void TearDown() override {
    setenv("HOME", saved_home_.c_str(), 1);
    setenv("PATH", saved_path_.c_str(), 1);
  }

  void write_tool(const std::string& name, const std::string& script) {
    auto path = tools_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << script;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::filesystem::path state_path() const { return home_.path() / ".zelvo" / "state.json"; }
  void write_state(const std::string& text) {
    std::filesystem::create_directories(home_.path() / ".zelvo");
    std::ofstream(state_path()) << text;
  }
  std::string state_text() const {
    std::ifstream in(state_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Json state() const { return Json::parse(state_text()); }

  // A platform that registers node 42 and answers polls with an empty list.
  void serve_registration(std::string fingerprint = "0123456789abcdefXYZ") {
    stub_.on("POST", "/api/devices/register",
             test::CannedResponse::json(
                 200, Json{{"node_id", 42}, {"verify_code", "v-1"}, {"fingerprint", fingerprint}}.dump()));
    stub_.on("POST", "/api/devices/42/verify", test::CannedResponse::json(200, "{}"));
    stub_.on("POST", "/api/devices/42/heartbeat", test::CannedResponse::json(200, "{}"));
    stub_.on("GET", "/api/tasks/pool/assigned/42", test::CannedResponse::json(200, R"({"tasks": []})"));
  }

  size_t count(const std::string& method, const std::string& path) const {
    return stub_.requests(method, path).size();
  }

  enum class Ending { Stop, Cancel };
  struct Outcome {
    std::exception_ptr failure;
    bool condition_met = false;
  };

  // Runs start() until it returns. Once `until` holds (checked every few milliseconds on the
  // worker's own thread) the worker is stopped or its start cancelled. Gives up after a
  // generous limit, so that a fault shows as a failed expectation rather than a hang.
  Outcome run(ZelvoWorker& w, std::function<bool()> until, Ending ending = Ending::Stop) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    Outcome out;
    bool done = false;
    asio::co_spawn(io, w.start(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     done = true;
                     out.failure = e;
                   }));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(io);
          auto begin = std::chrono::steady_clock::now();
          bool acted = false;
          while (!done) {
            auto waited = std::chrono::steady_clock::now() - begin;
            if (!acted && (until() || waited > 20s)) {
              acted = true;
              out.condition_met = waited <= 20s;
              if (ending == Ending::Stop)
                w.stop();
              else
                cancel.emit(asio::cancellation_type::terminal);
            }
            if (waited > 60s) {
              io.stop();
              co_return;
            }
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(done) << "start() did not return";
    return out;
  }

  test::TempDir home_;
  test::TempDir tools_;
  test::HttpStub stub_;
  LogCapture logs_;

 private:
  std::string saved_home_, saved_path_;
};

}  // namespace zelvo::worker::testing
