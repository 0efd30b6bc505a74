#include <cstdio>
#include <exception>

#include <malloc.h>

#include "base/console.h"
#include "base/log.h"
#include "base/std_streams.h"
#include "base/text.h"
#include "base/version.h"
#include "cli/commands.h"
#include "cli/parser.h"
#include "base/exit_status.h"

namespace zelvo::cli {

void print_logo() {
  console::out().print(
      console::markup("[bold cyan]\n ⚡  Z E L V O   C L I   v{}\n ════════════════════════════\n 算力共享 · "
                      "超算工坊  双模式客户端\n[/]",
                      ZELVO_VERSION));
}

namespace {

int run_body(int (*body)(int, char**), int argc, char** argv) {
  try {
    return body(argc, argv);
  } catch (const ExitStatus& e) {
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

}  // namespace

int run_guarded(int (*body)(int, char**), int argc, char** argv) {
  reserve_standard_streams();
  return finish_standard_output("zelvo", run_body(body, argc, argv));
}

int main(int argc, char** argv) {
  return run_guarded(
      [](int c, char** v) {
        // One heap for every thread: the short-lived helper thread of a name lookup would
        // otherwise get an arena of its own, 64 MB of address space that a memory limit
        // counts as much as a large answer.
        ::mallopt(M_ARENA_MAX, 1);
        console::out();
        setup_logging();
        // Prints help or a usage error and ends the process itself when no command is to run.
        ParseOutcome line = parse_command_line(c, v);
        line.command->run(line.args);
        return 0;
      },
      argc, argv);
}

int main(int argc, char** argv, const worker::Timings& timings) {
  use_worker_timings(timings);
  return main(argc, argv);
}

}  // namespace zelvo::cli
