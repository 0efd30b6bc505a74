// The command line: the first byte picks the terminal width the help and errors are laid
// out for; each NUL-separated piece of the rest is one argument.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int width = 10 + data[0] % 240;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> argv;  // the words after the program's name
  size_t start = 0;
  while (start <= input.size() && argv.size() < 64) {
    size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    argv.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  zelvo::cli::ParseOutcome out = zelvo::cli::parse_arguments(argv, width);
  // A line that is accepted names a command that can run.
  if (out.kind == zelvo::cli::ParseOutcome::Kind::Run && (!out.command || !out.command->run))
    __builtin_trap();
  return 0;
}
