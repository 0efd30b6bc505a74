// The front end's commands, one function each, called by their rows of the command table.
#pragma once

#include <chrono>
#include <optional>
#include <string>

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

}  // namespace zelvo::cli
