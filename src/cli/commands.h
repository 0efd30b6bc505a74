// The front end's commands, one function each, called by the dispatch with the parsed line.
#pragma once

#include "base/args.h"

namespace zelvo::cli {

void print_logo();

void cmd_login(const Args& args);
void cmd_logout(const Args& args);
void cmd_start(const Args& args);
void cmd_stop(const Args& args);
void cmd_status(const Args& args);
void cmd_detect(const Args& args);
void cmd_earnings(const Args& args);
void cmd_agent(const Args& args);

// The zelvo-agent executable: its own "--port=N" / "--port N" rule and a usage line for -h.
int agent_main(int argc, char** argv);

// The zelvo executable.
int main(int argc, char** argv);

}  // namespace zelvo::cli
