// The table renderer's throughput: a 10,000-row table laid out line by line, and printed
// as `zelvo leaderboard` prints it into a pipe, at a wide and a narrow width.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/console.h"

namespace {

using zelvo::console::Column;
using zelvo::console::Justify;
using zelvo::console::Line;
using zelvo::console::Table;
using zelvo::console::Text;

constexpr size_t ROWS = 10000;

std::vector<Text> row(size_t i) {
  return {Text(fmt::format("#{} {}", i + 1, i + 1)),
          Text(i % 3 ? fmt::format("user{}", i) : fmt::format("用户{} 😀", i)),
          Text(fmt::format("¥{:.2f}", 1234.5 + static_cast<double>(i))),
          Text(std::to_string(i % 17)),
          Text(std::to_string(i % 101)),
          Text(fmt::format("{:.1f}h", static_cast<double>(i) / 7)),
          Text("a score with a few words in it", "yellow")};
}

Table leaderboard(bool made_on_demand) {
  Table t;
  t.title(Text("🏆 ZELVO 排行榜")).box(zelvo::console::Box::Rounded).border_style("gold1").show_lines(true);
  t.add_column(Column{"排名", "bold", Justify::Center, 6, {}})
      .add_column(Column{"用户", "cyan", Justify::Left, {}, 16})
      .add_column(Column{"算力贡献", "green", Justify::Right, {}, {}})
      .add_column(Column{"节点数", "", Justify::Center, {}, {}})
      .add_column(Column{"对话数", "", Justify::Center, {}, {}})
      .add_column(Column{"在线时长", "", Justify::Right, {}, {}})
      .add_column(Column{"评分", "yellow", Justify::Right, {}, {}});
  if (made_on_demand) {
    t.add_rows(ROWS, row);
  } else {
    for (size_t i = 0; i < ROWS; ++i) t.add_row(row(i));
  }
  return t;
}

// args: width, rows made on demand (1) or kept (0)
void BM_TableRows(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const Table table = leaderboard(state.range(1) == 1);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    table.render(width, [&](const Line& line) { bytes += line.bytes().size() + 1; });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROWS));
  state.counters["bytes_out"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TableRows)
    ->Args({200, 1})
    ->Args({80, 1})
    ->Args({40, 1})
    ->Args({80, 0})
    ->Unit(benchmark::kMillisecond);

// The same table printed by a plain console (as into a pipe) to /dev/null. args: width
void BM_TablePrinted(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const Table table = leaderboard(true);
  std::FILE* null = std::fopen("/dev/null", "w");
  if (!null) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  zelvo::console::Console console(null, width, false);
  for (auto _ : state) console.print(table);
  std::fclose(null);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROWS));
}
BENCHMARK(BM_TablePrinted)->Arg(200)->Arg(80)->Arg(40)->Unit(benchmark::kMillisecond);

// One cell of 1 MiB of words wrapped into a 40-column panel.
void BM_HugeCell(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += "lorem ipsum dolor 中文 ";
  zelvo::console::Panel panel{Text(text)};
  for (auto _ : state) {
    size_t lines = 0;
    panel.render(40, [&](const Line&) { ++lines; });
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HugeCell)->Unit(benchmark::kMillisecond);

}  // namespace
