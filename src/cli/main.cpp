#include <cstdio>
#include <exception>

#include "base/console.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "cli/commands.h"
#include "cli/parser.h"
#include "forge/commands.h"

namespace zelvo::cli {

namespace {

void dispatch(const Args& args) {
  using Fn = void (*)(const Args&);
  struct Entry {
    const char* name;
    Fn fn;
  };
  static const Entry commands[] = {
      {"login", cmd_login},
      {"start", cmd_start},
      {"stop", cmd_stop},
      {"status", cmd_status},
      {"detect", cmd_detect},
      {"earnings", cmd_earnings},
      {"logout", cmd_logout},
      {"agent", cmd_agent},
      {"stats", forge::cmd_stats},
      {"leaderboard", forge::cmd_leaderboard},
      {"ticket", forge::cmd_ticket},
      {"tickets", forge::cmd_tickets},
  };
  static const Entry forge_commands[] = {
      {"list", forge::cmd_forge_list},     {"new", forge::cmd_forge_new},
      {"chat", forge::cmd_forge_chat},     {"search", forge::cmd_forge_search},
      {"share", forge::cmd_forge_share},   {"summary", forge::cmd_forge_summary},
      {"points", forge::cmd_forge_points}, {"buy", forge::cmd_forge_buy},
  };
  if (args.command == "forge") {
    for (const auto& e : forge_commands)
      if (*args.forge_cmd == e.name) return e.fn(args);
  }
  for (const auto& e : commands)
    if (args.command == e.name) return e.fn(args);
}

}  // namespace

void print_logo() {
  console::out().print(
      console::markup("[bold cyan]\n ⚡  Z E L V O   C L I   v{}\n ════════════════════════════\n 算力共享 · "
                      "超算工坊  双模式客户端\n[/]",
                      ZELVO_VERSION));
}

int run_guarded(int (*body)(int, char**), int argc, char** argv) {
  try {
    return body(argc, argv);
  } catch (const ExitStatus& e) {
    std::fflush(stdout);
    return e.status;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    // The description may quote the platform or a file; shown, never obeyed by the terminal.
    std::fprintf(stderr, "zelvo: error: %s\n", printable(e.what()).c_str());
    return 1;
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "zelvo: error: unknown failure\n");
    return 1;
  }
}

int main(int argc, char** argv) {
  return run_guarded(
      [](int c, char** v) {
        console::out();
        setup_logging();
        Args args = parse_command_line(c, v);  // prints help or usage errors and exits itself
        dispatch(args);
        std::fflush(stdout);
        return 0;
      },
      argc, argv);
}

}  // namespace zelvo::cli
