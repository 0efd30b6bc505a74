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
#include "devserver/platform.h"
#include "devserver/server.h"

namespace {

using namespace zelvo::devserver;

const char* USAGE = R"(usage: zelvo-devserver [options]
       zelvo-devserver adduser --db FILE NAME [PASSWORD]

Serves the platform interface of zelvo on one machine, with SQLite storage.

options:
  --db FILE             database file (default :memory:, kept only while running)
  --host ADDR           address to listen on (default 127.0.0.1)
  --port N              port to listen on, 0 for any free one (default 8787)
  --user NAME:PASSWORD  create the account, or set its password (repeatable)
  --task-interval S     seconds between rounds of the task generator, 0 for none (default 10)
  --task-mix MIX        task types and weights (default inference=4,chat=2,compute=2,benchmark=1,other=1)
  --rate R              yuan credited per unit of a task's price (default 50)
  --initial-points P    workshop points of a new account (default 100)
  --buy-limit N         top-ups up to N points are credited at once, larger ones need payment (default 1000)
  --node-timeout S      seconds without a heartbeat before a node is offline, late after half (default 90)
  --task-lease S        seconds an accepted task may go uncompleted before it is offered again (default 600)
  --chaos P             answer each request with an injected fault with probability P (default 0)
  --chaos-delay S       how long the delay fault holds a request before closing (default 65)
  --idle-timeout S      close a connection that sends no request for S seconds (default 30)
  --max-connections N   connections held at once, the longest idle closed first (default 1000)
  --token-lifetime S    seconds a login stays valid after its last use (default 2592000, 30 days)
  --seed N              seed of the fault injection and the task generator
  --access-log          print one line per request on standard output
  -h, --help            show this help

adduser reads the password from standard input when it is not given.
)";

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
  throw UsageError(option + ": not a number: " + text);
}

// The range a number option must lie in, and the words its error gives for it: a format
// with the lower bound as the first {} and the upper as the second.
struct Range {
  double lo;
  double hi;
  const char* words = "{} to {}";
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
    throw UsageError("--user wants NAME:PASSWORD");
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
    if (eq == std::string::npos || eq == 0) throw UsageError("--task-mix wants TYPE=WEIGHT,...");
    double w = parse_number("--task-mix", part.substr(eq + 1));
    if (w < 0 || w != std::floor(w) || w > 1000)
      throw UsageError("--task-mix: weights are whole numbers 0-1000");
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
      std::cout << USAGE;
      return 0;
    } else
      rest.push_back(args[i]);
  }
  if (db_path.empty() || db_path == ":memory:") throw UsageError("adduser needs --db FILE");
  if (rest.empty() || rest.size() > 2) throw UsageError("adduser wants NAME [PASSWORD]");
  std::string password;
  if (rest.size() == 2) {
    password = rest[1];
  } else if (!std::getline(std::cin, password)) {
    throw UsageError("adduser: no password on standard input");
  }
  if (password.empty()) throw UsageError("adduser: the password is empty");
  Db db(db_path);
  Platform platform(db, Options{}, 0);
  bool created = platform.add_user(rest[0], password);
  std::cout << (created ? "created user " : "updated the password of ") << rest[0] << std::endl;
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
constexpr Range SECONDS = {.lo = 0, .hi = MAX_SECONDS, .words = "{} to {} seconds"};
constexpr Range SECONDS_ABOVE_0 = {
    .lo = 0, .hi = MAX_SECONDS, .words = "more than {}, at most {} seconds", .above_lo = true};

// An option whose value is a number in a range, and what the number sets.
struct NumberOption {
  const char* name;
  Range range;
  void (*set)(ServeOptions& o, double v);
};

const NumberOption NUMBER_OPTIONS[] = {
    {"--port",
     {.lo = 0, .hi = 65535, .words = "{}-{}", .whole = true},
     [](ServeOptions& o, double v) { o.cfg.port = static_cast<uint16_t>(v); }},
    {"--task-interval", SECONDS, [](ServeOptions& o, double v) { o.cfg.task_interval = v; }},
    {"--rate", {.lo = 0, .hi = 1e6}, [](ServeOptions& o, double v) { o.opt.platform_rate = v; }},
    {"--initial-points",
     {.lo = 0, .hi = MAX_TOP_UP},
     [](ServeOptions& o, double v) { o.opt.initial_points = v; }},
    // A node is late after half of this and offline after all of it.
    {"--node-timeout", SECONDS_ABOVE_0, [](ServeOptions& o, double v) { o.opt.node_timeout = v; }},
    {"--task-lease", SECONDS_ABOVE_0, [](ServeOptions& o, double v) { o.opt.task_lease = v; }},
    {"--chaos",
     {.lo = 0, .hi = 1, .words = "a probability from {} to {}"},
     [](ServeOptions& o, double v) { o.cfg.chaos = v; }},
    {"--chaos-delay", SECONDS, [](ServeOptions& o, double v) { o.cfg.chaos_delay = v; }},
    {"--idle-timeout", SECONDS_ABOVE_0, [](ServeOptions& o, double v) { o.cfg.idle_timeout = v; }},
    {"--max-connections",
     {.lo = 1, .hi = 1000000, .words = "{}-{}", .whole = true},
     [](ServeOptions& o, double v) { o.cfg.max_connections = static_cast<size_t>(v); }},
    {"--token-lifetime",
     {.lo = 0, .hi = 1e9, .words = "more than {}, at most {} seconds", .above_lo = true},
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
       if (s < 0 || s >= 0x1p64 || s != std::floor(s)) throw UsageError("--seed: a whole number");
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
    if (!number && !text) throw UsageError("unknown option: " + a);
    if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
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
    std::cout << USAGE;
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
  std::cout << "zelvo-devserver listening on " << url << std::endl;
  if (cfg.chaos > 0) std::cout << "fault injection: p=" << cfg.chaos << " seed=" << cfg.seed << std::endl;
  io.run();
  std::cout << "zelvo-devserver stopped" << std::endl;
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
    std::cerr << "usage: zelvo-devserver [options] | adduser --db FILE NAME [PASSWORD]\n"
              << "zelvo-devserver: error: " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "zelvo-devserver: error: " << e.what() << std::endl;
    return 1;
  }
}
