// A long table printed as the list commands print it, to standard output: a pipe or a file
// when measured (`table_pipe ROWS | cat > /dev/null` under hyperfine or /usr/bin/time).
// The width is the console's: COLUMNS when the output is no terminal.
//
//   table_pipe ROWS
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/console.h"
#include "forge/portal.h"

namespace {

using zelvo::console::Text;

// A leaderboard's row: a rank, a user (some of them in wide characters), figures, a score.
std::vector<Text> row(size_t i) {
  return {Text(fmt::format("#{} {}", i + 1, i + 1)),
          Text(i % 3 ? fmt::format("user{}", i) : fmt::format("用户{}", i)),
          Text(fmt::format("¥{:.2f}", 1234.5 + static_cast<double>(i))),
          Text(std::to_string(i % 17)),
          Text(std::to_string(i % 101)),
          Text(fmt::format("{:.1f}h", static_cast<double>(i) / 7)),
          Text(std::to_string(i % 1000))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: table_pipe ROWS\n");
    return 2;
  }
  const size_t rows = std::strtoull(argv[1], nullptr, 10);
  zelvo::console::Table t = zelvo::forge::leaderboard_table(rows);
  t.add_rows(rows, row);
  zelvo::console::out().print(t);
  return 0;
}
