// The command line: the sub-command table, help texts and argument rules.
#pragma once

#include <string>
#include <vector>

#include "base/args.h"

namespace zelvo::cli {

// The outcome of reading a command line without side effects (for tests).
struct ParseOutcome {
  enum class Kind { Run, Help, Version, Error };
  Kind kind = Kind::Run;
  Args args;
  std::string text;  // help or version text (stdout), or usage + error lines (stderr)
};

// `width` is the console's width in cells, to which help and usage lines are wrapped.
ParseOutcome parse_arguments(const std::vector<std::string>& argv, int width);

// Parses the process's arguments; prints help, the version or a usage error and throws
// ExitStatus (0 or 2) when no command is to run.
Args parse_command_line(int argc, char** argv);

// The whole main help and the forge help, as printed on a console `width` cells wide.
std::string main_help(int width);
std::string forge_help(int width);

// Runs a body with the process's failure policy: ExitStatus ends with its status, any
// other failure writes its description to standard error and ends with 1.
int run_guarded(int (*body)(int, char**), int argc, char** argv);

}  // namespace zelvo::cli
