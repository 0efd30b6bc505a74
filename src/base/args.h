// The parsed command line handed to every command function, and the way a command ends
// the process with a chosen exit status.
#pragma once

#include <optional>
#include <string>

namespace zelvo {

struct Args {
  std::string command;                   // empty when no sub-command was given
  std::optional<std::string> forge_cmd;  // for "forge": the forge sub-command, if any

  // login
  std::optional<std::string> server, username, password, upstream_url, upstream_key;
  // start
  bool foreground = false;
  // detect
  bool json = false;
  // agent
  long long port = 19527;
  // forge new / chat / search / share / summary / buy
  std::string scenario = "ai";
  std::string conv_id;
  std::string message;  // the words joined with single blanks
  std::string keyword;
  double amount = 0;
  // leaderboard
  long long limit = 20;
  // ticket
  std::string subject;
  std::string content;  // the words joined with single blanks
};

// Thrown by a command to end the process with `status` once its output is written.
// Caught only in main, so that destructors run and buffers are flushed.
struct ExitStatus {
  int status;
};

}  // namespace zelvo
