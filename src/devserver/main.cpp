// zelvo-devserver: a local platform service for development, demos and end-to-end tests.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/std_streams.h"
#include "base/stop_signals.h"
#include "devserver/db.h"
#include "devserver/detail.h"
#include "devserver/messages.h"
#include "devserver/platform.h"
#include "devserver/server.h"

namespace {

using namespace zelvo::devserver;
namespace msg = zelvo::devserver::messages;

// The longest pause an option may ask for (about eleven days); it is held in milliseconds.
constexpr double MAX_SECONDS = 1e6;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double parse_number(const std::string& option, const std::string& text) {
  try {
    size_t used = 0;
    double v = std::stod(text, &used);
    if (used == text.size() && std::isfinite(v)) return v;
  } catch (const std::exception&) {
  }
  throw UsageError(fmt::format(fmt::runtime(msg::NOT_A_NUMBER), option, text));
}

// The range a number option must lie in, and the words its error gives for it: a format
// with the lower bound as the first {} and the upper as the second.
struct Range {
  double lo;
  double hi;
  const char* words = msg::RANGE;
  bool above_lo = false;  // the lower bound itself is out
  bool whole = false;
};

double number_in(const std::string& option, const std::string& text, const Range& range) {
  double v = parse_number(option, text);
  bool low = range.above_lo ? v <= range.lo : v < range.lo;
  if (low || v > range.hi || (range.whole && v != std::floor(v)))
    throw UsageError(option + ": " +
                     fmt::format(fmt::runtime(range.words), static_cast<long long>(range.lo),
                                 static_cast<long long>(range.hi)));
  return v;
}

std::pair<std::string, std::string> split_user(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw UsageError(msg::USER_FORMAT);
  return {text.substr(0, colon), text.substr(colon + 1)};
}

std::vector<std::pair<std::string, int>> parse_mix(const std::string& text) {
  std::vector<std::pair<std::string, int>> mix;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    auto part = text.substr(start, comma - start);
    auto eq = part.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError(msg::MIX_FORMAT);
    double w = parse_number("--task-mix", part.substr(eq + 1));
    if (w < 0 || w != std::floor(w) || w > 1000) throw UsageError(msg::MIX_WEIGHT);
    mix.emplace_back(part.substr(0, eq), static_cast<int>(w));
    start = comma + 1;
  }
  return mix;
}

int adduser(const std::vector<std::string>& args) {
  std::string db_path;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--db" && i + 1 < args.size())
      db_path = args[++i];
    else if (args[i] == "-h" || args[i] == "--help") {
      std::cout << msg::USAGE;
      return 0;
    } else
      rest.push_back(args[i]);
  }
  if (db_path.empty() || db_path == ":memory:") throw UsageError(msg::ADDUSER_NEEDS_DB);
  if (rest.empty() || rest.size() > 2) throw UsageError(msg::ADDUSER_ARGUMENTS);
  std::string password;
  if (rest.size() == 2) {
    password = rest[1];
  } else if (!std::getline(std::cin, password)) {
    throw UsageError(msg::ADDUSER_NO_PASSWORD);
  }
  if (password.empty()) throw UsageError(msg::ADDUSER_EMPTY_PASSWORD);
  Db db(db_path);
  Platform platform(db, Options{}, 0);
  bool created = platform.add_user(rest[0], password);
  std::cout << fmt::format(fmt::runtime(created ? msg::USER_CREATED : msg::PASSWORD_UPDATED), rest[0])
            << std::endl;
  return 0;
}

// What the options of a serving run set.
struct ServeOptions {
  std::string db_path = ":memory:";
  ServerConfig cfg;
  Options opt;
  std::optional<uint64_t> seed;
  std::vector<std::pair<std::string, std::string>> users;
};

// The ranges that several options share.
constexpr Range SECONDS = {.lo = 0, .hi = MAX_SECONDS, .words = msg::RANGE_SECONDS};
constexpr Range SECONDS_ABOVE_0 = {
    .lo = 0, .hi = MAX_SECONDS, .words = msg::RANGE_SECONDS_ABOVE, .above_lo = true};

// An option whose value is a number in a range, and what the number sets.
struct NumberOption {
  const char* name;
  Range range;
  void (*set)(ServeOptions& o, double v);
};

const NumberOption NUMBER_OPTIONS[] = {
    {"--port",
     {.lo = 0, .hi = 65535, .words = msg::RANGE_WHOLE, .whole = true},
     [](ServeOptions& o, double v) { o.cfg.port = static_cast<uint16_t>(v); }},
    {"--task-interval", SECONDS, [](ServeOptions& o, double v) { o.cfg.task_interval = v; }},
    {"--rate", {.lo = 0, .hi = 1e6}, [](ServeOptions& o, double v) { o.opt.platform_rate = v; }},
    {"--initial-points",
     {.lo = 0, .hi = MAX_TOP_UP},
     [](ServeOptions& o, double v) { o.opt.initial_points = v; }},
    // A node is offline after this long without a request; late after two heartbeats.
    {"--node-timeout", SECONDS_ABOVE_0, [](ServeOptions& o, double v) { o.opt.node_timeout = v; }},
    {"--task-lease", SECONDS_ABOVE_0, [](ServeOptions& o, double v) { o.opt.task_lease = v; }},
    {"--heartbeat-interval", SECONDS_ABOVE_0,
     [](ServeOptions& o, double v) { o.opt.heartbeat_interval = v; }},
    {"--chaos",
     {.lo = 0, .hi = 1, .words = msg::RANGE_PROBABILITY},
     [](ServeOptions& o, double v) { o.cfg.chaos = v; }},
    {"--chaos-delay", SECONDS, [](ServeOptions& o, double v) { o.cfg.chaos_delay = v; }},
    {"--idle-timeout", SECONDS_ABOVE_0, [](ServeOptions& o, double v) { o.cfg.idle_timeout = v; }},
    {"--max-connections",
     {.lo = 1, .hi = 1000000, .words = msg::RANGE_WHOLE, .whole = true},
     [](ServeOptions& o, double v) { o.cfg.max_connections = static_cast<size_t>(v); }},
    {"--token-lifetime",
     {.lo = 0, .hi = 1e9, .words = msg::RANGE_SECONDS_ABOVE, .above_lo = true},
     [](ServeOptions& o, double v) { o.opt.token_lifetime = v; }},
};

// An option whose value is read otherwise.
struct TextOption {
  const char* name;
  void (*set)(ServeOptions& o, const std::string& v);
};

const TextOption TEXT_OPTIONS[] = {
    {"--db", [](ServeOptions& o, const std::string& v) { o.db_path = v; }},
    {"--host", [](ServeOptions& o, const std::string& v) { o.cfg.host = v; }},
    {"--user", [](ServeOptions& o, const std::string& v) { o.users.push_back(split_user(v)); }},
    {"--task-mix", [](ServeOptions& o, const std::string& v) { o.opt.task_mix = parse_mix(v); }},
    {"--buy-limit",
     [](ServeOptions& o, const std::string& v) { o.opt.buy_limit = parse_number("--buy-limit", v); }},
    {"--seed",
     [](ServeOptions& o, const std::string& v) {
       double s = parse_number("--seed", v);
       if (s < 0 || s >= 0x1p64 || s != std::floor(s)) throw UsageError(msg::SEED_NOT_WHOLE);
       o.seed = static_cast<uint64_t>(s);
     }},
};

// The row of `table` for the option `name`, or nullptr.
template <class Row, size_t N>
const Row* find_option(const Row (&table)[N], const std::string& name) {
  for (const Row& row : table)
    if (name == row.name) return &row;
  return nullptr;
}

// The options of a serving run; nullopt when help is asked for (the options before it
// are read all the same).
std::optional<ServeOptions> parse_serve_options(const std::vector<std::string>& args) {
  ServeOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") return std::nullopt;
    if (a == "--access-log") {
      options.cfg.access_log = true;
      continue;
    }
    const NumberOption* number = find_option(NUMBER_OPTIONS, a);
    const TextOption* text = find_option(TEXT_OPTIONS, a);
    if (!number && !text) throw UsageError(fmt::format(fmt::runtime(msg::UNKNOWN_OPTION), a));
    if (i + 1 >= args.size()) throw UsageError(fmt::format(fmt::runtime(msg::NEEDS_VALUE), a));
    const std::string& value = args[++i];
    if (number)
      number->set(options, number_in(a, value, number->range));
    else
      text->set(options, value);
  }
  return options;
}

int serve(const std::vector<std::string>& args) {
  auto options = parse_serve_options(args);
  if (!options) {
    std::cout << msg::USAGE;
    return 0;
  }
  auto& [db_path, cfg, opt, seed, users] = *options;
  if (!seed) seed = (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  cfg.seed = *seed;

  Db db(db_path);
  // The generator gets its own stream, so that tasks do not shift the fault sequence.
  Platform platform(db, opt, *seed ^ 0x9E3779B97F4A7C15ULL);
  for (auto& [name, password] : users) platform.add_user(name, password);

  boost::asio::io_context io(1);
  Server server(io, platform, cfg);
  std::string host = cfg.host.find(':') != std::string::npos ? "[" + cfg.host + "]" : cfg.host;
  std::string url = "http://" + host + ":" + std::to_string(server.port());
  platform.set_public_url(url);
  server.start();

  zelvo::StopSignals stop(io);
  stop.handle([&] {
    server.stop();
    io.stop();
  });
  std::signal(SIGPIPE, SIG_IGN);
  std::cout << fmt::format(fmt::runtime(msg::LISTENING), url) << std::endl;
  if (cfg.chaos > 0) std::cout << fmt::format(fmt::runtime(msg::CHAOS), cfg.chaos, cfg.seed) << std::endl;
  io.run();
  std::cout << msg::STOPPED << std::endl;
  // The lines of a running server are its log, not its product: a reader that went away
  // meanwhile (a test that read the address, a closed terminal) does not fail the run.
  std::cout.clear();
  std::clearerr(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zelvo::reserve_standard_streams();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (!args.empty() && args[0] == "adduser")
      return zelvo::finish_standard_output("zelvo-devserver",
                                           adduser(std::vector<std::string>(args.begin() + 1, args.end())));
    return zelvo::finish_standard_output("zelvo-devserver", serve(args));
  } catch (const UsageError& e) {
    std::cerr << msg::USAGE_LINE << "\n" << msg::ERROR_PREFIX << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << msg::ERROR_PREFIX << e.what() << std::endl;
    return 1;
  }
}
