// The front end's commands, one function each, called by their rows of the command table.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zelvo::worker {
struct Timings;
}

namespace zelvo::cli {

void print_logo();

// What login was given on the command line; what is absent or empty is asked for.
struct LoginOptions {
  std::optional<std::string> server, username, password, upstream_url, upstream_key;
};

// How long a login waits for the platform's answer. The command line always keeps it;
// tests pass a shorter one rather than waiting this out.
inline constexpr std::chrono::seconds LOGIN_TIMEOUT{15};

void cmd_login(const LoginOptions& options, std::chrono::seconds time_limit = LOGIN_TIMEOUT);
void cmd_logout();
void cmd_start(bool foreground);
// The pauses and limits of the worker that `start` runs from then on; the production ones
// unless an entry point built for tests gave others (main with timings).
void use_worker_timings(const worker::Timings& timings);
void cmd_stop();
void cmd_status(bool json = false);
// The worker's state as one JSON object on standard output, for scripts (status --json).
void print_status_json();
void cmd_logs(long long lines, bool follow);
// config, config KEY, config KEY VALUE, config --unset KEY.
void cmd_config(const std::string& key, const std::string& value, const std::optional<std::string>& unset);
// An empty duration pauses until resume.
void cmd_pause(const std::string& duration);
void cmd_resume();
void cmd_detect(bool json);
void cmd_earnings();
void cmd_agent(long long port);

// The zelvo-agent executable: its own "--port=N" / "--port N" rule and a usage line for -h.
int agent_main(int argc, char** argv);

// The zelvo executable.
int main(int argc, char** argv);
// The same with other worker timings: for a test-only executable that runs the worker
// without waiting out the production intervals. Nothing a user can set reaches this.
int main(int argc, char** argv, const worker::Timings& timings);

}  // namespace zelvo::cli
