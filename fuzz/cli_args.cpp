// The command line: each NUL-separated piece of the input is one argument.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv = {"zelvo"};
  size_t start = 0;
  while (start <= input.size() && argv.size() < 64) {
    size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    argv.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  (void)zelvo::cli::parse_arguments(argv);
  return 0;
}
