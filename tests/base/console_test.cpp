#include "base/console.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <tuple>
#include <cstdlib>
#include <regex>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace zelvo::console {

void PrintTo(const Span& s, std::ostream* os) {
  *os << "{\"" << s.text << "\", \"" << s.style << "\"}";
}

namespace {

using ::testing::ElementsAre;

Column column(std::string header, Justify justify, std::optional<int> width, std::optional<int> min_width) {
  Column c;
  c.header = std::move(header);
  c.justify = justify;
  c.width = width;
  c.min_width = min_width;
  return c;
}

std::vector<std::string> plain_lines(const Renderable& r, int width) {
  std::vector<std::string> out;
  for (const Text& line : r.render(width)) out.push_back(line.plain());
  return out;
}

// Sets or clears an environment variable for one test and puts the old value back.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------------------
// Markup

struct MarkupCase {
  const char* name;
  Text text;
  Spans spans;
};

TEST(Markup, TemplatesAndInsertedValues) {
  const MarkupCase cases[] = {
      {"plain", markup("hello"), {{"hello", ""}}},
      {"one style", markup("[bold]x[/] y"), {{"x", "bold"}, {" y", ""}}},
      {"several words", markup("[bold red]❌ 失败[/]"), {{"❌ 失败", "bold red"}}},
      {"nested styles add up",
       markup("[bold]a [cyan]b[/] c[/]"),
       {{"a ", "bold"}, {"b", "bold cyan"}, {" c", "bold"}}},
      {"unclosed style runs to the end", markup("[dim]tail"), {{"tail", "dim"}}},
      {"a tag inside a value is shown",
       markup("[bold]名: {}[/]", "a[red]b[/]c"),
       {{"名: a[red]b[/]c", "bold"}}},
      {"a value ending in a backslash", markup("[dim]{}[/] end", "C:\\"), {{"C:\\", "dim"}, {" end", ""}}},
      {"numbered brackets stay", markup("[1] first"), {{"[1] first", ""}}},
      {"unknown words stay", markup("[bold purple]x[/]"), {{"[bold purple]x[/]", ""}}},
      {"close with nothing open stays", markup("a[/]b"), {{"a[/]b", ""}}},
      {"escaped bracket", markup("\\[bold]x"), {{"[bold]x", ""}}},
      {"lone bracket", markup("a [ b ] c"), {{"a [ b ] c", ""}}},
      {"style name inserted as a value", markup("[{}]{:.4f}[/]", "green", 1.5), {{"1.5000", "green"}}},
      {"a format width pads the shown value", markup("{:<4}|", "[a"), {{"[a  |", ""}}},
      {"numbers", markup("{} {:.2f} {:.0f}", 42, 2.345, 2.5), {{"42 2.35 2", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.spans(), c.spans) << c.name;
}

TEST(Markup, EscapedValuesReadBackUnchanged) {
  for (std::string v : {"[bold]", "\\[x]", "a\\", "\\\\[/]", "[[]]", "[/]", "\\", "普通[文本]"}) {
    EXPECT_EQ(parse_markup(escape_markup(v)).plain(), v) << v;
    EXPECT_EQ(parse_markup("[cyan]" + escape_markup(v) + "[/]").spans(), (Spans{{v, "cyan"}})) << v;
  }
}

TEST(Text, StylizeAppendAndWidth) {
  Text t = markup("a[green]b[/]");
  t.stylize("bold");
  EXPECT_THAT(t.spans(), ElementsAre(Span{"a", "bold"}, Span{"b", "bold green"}));
  t.append("\n用户名", "");
  EXPECT_EQ(t.plain(), "ab\n用户名");
  EXPECT_EQ(t.cell_width(), 6);
  EXPECT_TRUE(Text().empty());
  EXPECT_TRUE(Text("").empty());
}

// ---------------------------------------------------------------------------------------
// Cells

// Cells by extended grapheme cluster, as terminals that follow Unicode's emoji presentation
// draw them (the wcwidth project's current tables agree).
TEST(Cells, WidthOfText) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},
      {"abc", 3},
      {"用户名", 6},
      {"（空）", 6},
      {"¥1.00", 5},
      {"a\xff", 2},  // an invalid byte takes a cell
      {"✅", 2},
      {"😀", 2},
      {"e\u0301", 1},  // a combining mark adds nothing
      // The program's own: a pictograph with VS16 is drawn as an emoji.
      {"⚠️", 2},
      {"⚙️", 2},
      {"🖥️ 节点", 7},
      {"❤️", 2},
      {"©️", 2},
      {"⌚\uFE0E", 1},  // VS15: text presentation
      {"☺\uFE0E", 1},
      {"👨\u200D👩\u200D👧\u200D👦", 2},  // one ZWJ sequence, not four faces
      {"👨\u200D💻x", 3},
      {"👍🏽", 2},  // a modifier sequence
      {"✌🏽", 2},
      {"🏽", 2},
      {"🇨🇳", 2},  // a flag
      {"🇨🇳🇯🇵", 4},
      {"🇨", 1},
      {"1\uFE0F\u20E3", 2},  // keycaps
      {"#\uFE0F\u20E3", 2},
      {"कि", 2},  // a spacing mark takes its cell
      {"नमस्ते", 4},
      {"\u1100\u1161\u11A8", 2},  // conjoining jamo: one syllable
      {"가\u11A8", 2},
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(cell_width(text), width) << text;
  // A tab from outside is shown as one blank, so that it cannot move the frame.
  EXPECT_EQ(Text("a\tb").plain(), "a b");
  EXPECT_EQ(Text("a\tb").cell_width(), 3);
}

// Wrapping and cutting never split a cluster: every line holds whole emoji sequences.
TEST(Cells, WrappingKeepsClustersWhole) {
  const std::string family = "👨\u200D👩\u200D👧\u200D👦";
  const std::string text = family + "🇨🇳" + "⚠️" + "1\uFE0F\u20E3" + "कि" + family;
  for (int width : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(width);
    std::string joined;
    for (const Text& line : wrap(Text(text), width)) {
      EXPECT_LE(line.cell_width(), std::max(width, 2));
      joined += line.plain();
    }
    EXPECT_EQ(joined, text);
    for (const Text& line : wrap(Text(text), width)) {
      const std::string p = line.plain();
      EXPECT_FALSE(p.starts_with("\u200D") || p.starts_with("\uFE0F") || p.starts_with("🇳") ||
                   p.starts_with("\u093F"))
          << p;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Tables

Table small_table(Box kind) {
  Table t;
  t.box(kind).add_column("A").add_column("B");
  t.add_row({Text("1"), Text("22")});
  return t;
}

TEST(Table, BoxKinds) {
  EXPECT_THAT(plain_lines(small_table(Box::Heavy), 80),
              ElementsAre("┏━━━┳━━━━┓", "┃ A ┃ B  ┃", "┡━━━╇━━━━┩", "│ 1 │ 22 │", "└───┴────┘"));
  EXPECT_THAT(plain_lines(small_table(Box::Rounded), 80),
              ElementsAre("╭───┬────╮", "│ A │ B  │", "├───┼────┤", "│ 1 │ 22 │", "╰───┴────╯"));
  EXPECT_THAT(plain_lines(small_table(Box::Simple), 80),
              ElementsAre("          ", "  A   B   ", " ──────── ", "  1   22  ", "          "));
  EXPECT_THAT(plain_lines(small_table(Box::None), 80), ElementsAre(" A  B  ", " 1  22 "));
}

TEST(Table, TitleHeaderAndRowLines) {
  Table t = small_table(Box::Rounded);
  t.title(markup("[dim]T{}[/]", "[x]")).show_header(false).show_lines(true);
  t.add_row({Text("3"), Text("4")});
  EXPECT_THAT(plain_lines(t, 80), ElementsAre("   T[x]   ", "╭───┬────╮", "│ 1 │ 22 │", "├───┼────┤",
                                              "│ 3 │ 4  │", "╰───┴────╯"));
}

TEST(Table, EmptyTableKeepsItsHeader) {
  Table t;
  t.add_column("节点").add_column("GPU");
  EXPECT_THAT(plain_lines(t, 80),
              ElementsAre("┏━━━━━━┳━━━━━┓", "┃ 节点 ┃ GPU ┃", "┡━━━━━━╇━━━━━┩", "└──────┴─────┘"));
}

TEST(Table, ColumnWidthsAndJustification) {
  Table t;
  t.box(Box::None);
  t.add_column(column("L", Justify::Left, 4, {}));
  t.add_column(column("R", Justify::Right, {}, 3));
  t.add_column(column("C", Justify::Center, 5, {}));
  t.add_row({Text("a"), Text("b"), Text("c")});
  EXPECT_THAT(plain_lines(t, 80), ElementsAre(" L       R    C   ", " a       b    c   "));
}

// The cell offset of every frame character of a line.
std::vector<int> bar_columns(const std::string& line) {
  std::vector<int> cols;
  for (size_t i = 0; i < line.size();) {
    size_t n = std::max<size_t>(decode_utf8(line, i).size, 1);
    std::string ch = line.substr(i, n);
    if (ch == "│" || ch == "┃" || ch == "┼" || ch == "╇" || ch == "┏" || ch == "┳" || ch == "┓" ||
        ch == "┡" || ch == "┩" || ch == "└" || ch == "┴" || ch == "┘" || ch == "├" || ch == "┤")
      cols.push_back(cell_width(line.substr(0, i)));  // measured whole: an emoji is more than its parts
    i += n;
  }
  return cols;
}

TEST(Table, WideCharactersKeepTheFrameAligned) {
  Table t;
  t.add_column("名称").add_column("值");
  t.add_row({Text("✅ 成功"), Text("😀")});
  t.add_row({Text("⚠️ 警告"), Text("abc")});
  t.add_row({Text("e\u0301"), Text("用户名用户名")});
  t.add_row({Text("👨\u200D👩\u200D👧 🇨🇳 1\uFE0F\u20E3"), Text("कि\t\u1100\u1161\u11A8")});
  auto lines = plain_lines(t, 80);
  ASSERT_EQ(lines.size(), 8u);
  for (const auto& line : lines) {
    EXPECT_EQ(cell_width(line), cell_width(lines[0])) << line;
    EXPECT_EQ(bar_columns(line), bar_columns(lines[0])) << line;
  }
}

std::string without_blanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

TEST(Table, NarrowConsoleWrapsCellsAndKeepsAllContent) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"id", "the quick brown fox jumps over the lazy dog"},
      {"中文", "一二三四五六七八九十一二三四五六七八九十"},
      {"url", "https://example.invalid/a/very/long/path/without/blanks"},
      {"mixed", "价格 price 一百 yuan"},
  };
  Table t;
  t.add_column("key", "cyan").add_column("value");
  std::string keys, values;
  for (const auto& [k, v] : rows) {
    t.add_row({Text(k), Text(v)});
    keys += k;
    values += v;
  }
  const int width = 24;
  auto lines = plain_lines(t, width);
  std::string key_cells, value_cells;
  for (const auto& line : lines) {
    EXPECT_LE(cell_width(line), width) << line;
    EXPECT_EQ(bar_columns(line), bar_columns(lines[0])) << line;
    // Body lines: "│ key │ value │".
    size_t a = line.find("│");
    if (a != 0) continue;
    size_t b = line.find("│", a + 1);
    size_t c = line.find("│", b + 1);
    key_cells += line.substr(a + 3, b - a - 3);
    value_cells += line.substr(b + 3, c - b - 3);
  }
  EXPECT_EQ(without_blanks(key_cells), without_blanks(keys));
  EXPECT_EQ(without_blanks(value_cells), without_blanks(values));
  EXPECT_GT(lines.size(), 3 + rows.size() + 4);  // wrapped onto several lines
}

// A table with more to show than the console holds: fixed widths yield, squeezed columns
// wrap or cut their header like their cells, and no line is wider than the console.
TEST(Table, SqueezedColumnsNeverRunPastTheWidth) {
  Table t;
  t.add_column(column("ID", Justify::Left, 6, {}))
      .add_column(column("主题", Justify::Left, {}, 20))
      .add_column("状态")
      .add_column(column("创建时间", Justify::Left, 16, {}))
      .add_column(column("最后回复", Justify::Center, 16, {}));
  t.add_row({Text("123456"), Text("无法连接服务器 after the upgrade"), Text("● resolved"),
             Text("2024-05-01T10:20"), Text("2024-05-02T08:00")});
  t.add_row({Text("7"), Text("短"), Text("● open"), Text(""), Text("")});
  for (int width : {8, 20, 24, 40, 60, 80, 200}) {
    SCOPED_TRACE(width);
    auto lines = plain_lines(t, width);
    for (const auto& line : lines) EXPECT_LE(cell_width(line), width) << line;
    if (width < 24) continue;  // five columns and their frame need more than that
    for (const auto& line : lines) EXPECT_EQ(bar_columns(line), bar_columns(lines[0])) << line;
    if (width < 40) continue;  // two cells a column: wide characters may have to go
    // Read each column top to bottom: headers and cells are wrapped, nothing is lost.
    std::vector<std::string> columns(5);
    for (const auto& line : lines) {
      std::vector<std::string> cells;
      size_t at = 0;
      for (const char* bar : {"┃", "│"}) {
        if (line.rfind(bar, 0) != 0) continue;
        for (size_t next; (next = line.find(bar, at + 1)) != std::string::npos; at = next)
          cells.push_back(line.substr(at + std::string(bar).size(), next - at - std::string(bar).size()));
      }
      for (size_t c = 0; c < cells.size() && c < columns.size(); ++c) columns[c] += without_blanks(cells[c]);
    }
    EXPECT_EQ(columns[0], "ID1234567");
    EXPECT_EQ(columns[1], "主题无法连接服务器aftertheupgrade短");
    EXPECT_EQ(columns[2], "状态●resolved●open");
    EXPECT_EQ(columns[3], "创建时间2024-05-01T10:20");
    EXPECT_EQ(columns[4], "最后回复2024-05-02T08:00");
  }
}

// Printable ASCII is laid out by shortcuts (measured off its bytes, put into the line
// whole when it fits); the same shape of text with a one-cell letter that is not ASCII
// takes the general path. Both must come out alike, at every width.
TEST(Table, AsciiShortcutsLayOutAsTheGeneralPath) {
  const std::string cells[] = {
      "ab,cd ef/gh", "  lead and trail  ",   "a b", "x", "", "aaaa bbbbbbbbbbbbbb,cc",
      "/,/ ,",       "word, then more words"};
  // Every letter a, or every é read back as a: the two layouts in one alphabet.
  auto as_a = [](std::string line, bool twin) {
    if (twin) return std::regex_replace(line, std::regex("é"), "a");
    for (char& ch : line)
      if (ch >= 'a' && ch <= 'z') ch = 'a';
    return line;
  };
  for (int width : {4, 7, 12, 20, 80}) {
    Table ascii, twin;
    for (Table* t : {&ascii, &twin})
      t->add_column("H", "cyan").add_column(column("N", Justify::Right, {}, {}));
    for (const std::string& cell : cells) {
      ascii.add_row({Text(cell), Text(cell)});
      const std::string other = std::regex_replace(cell, std::regex("[a-z]"), "é");
      twin.add_row({Text(other), Text(other)});
    }
    std::vector<std::string> a = plain_lines(ascii, width), b = plain_lines(twin, width);
    for (auto& line : a) line = as_a(line, false);
    for (auto& line : b) line = as_a(line, true);
    EXPECT_EQ(a, b) << "width " << width;
  }
}

TEST(Panel, NeverWiderThanTheConsole) {
  Panel p(Text("用户名 name"));
  p.title(Text("标题")).padding(1, 2);
  for (int width : {3, 6, 7, 8, 12, 40}) {
    for (const auto& line : plain_lines(p, width))
      EXPECT_LE(cell_width(line), width) << width << ": " << line;
  }
}

TEST(Wrap, BreaksBetweenWordsAfterListSeparatorsAndAroundWideCharacters) {
  const std::tuple<const char*, int, std::vector<std::string>> cases[] = {
      {"show this help", 9, {"show this", "help"}},
      {"{login,start,stop}", 8, {"{login,", "start,", "stop}"}},
      {"science/ai/eda", 10, {"science/", "ai/eda"}},
      {"服务器地址", 4, {"服务", "器地", "址"}},
      {"上游API地址", 6, {"上游", "API地", "址"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},  // a word longer than the line is cut
      {"fits as it is", 13, {"fits as it is"}},
  };
  for (const auto& [text, width, expected] : cases) {
    std::vector<std::string> got;
    for (const Text& line : wrap(Text(text), width)) got.push_back(line.plain());
    EXPECT_EQ(got, expected) << text;
  }
}

TEST(Table, ExpandFillsTheWidth) {
  Table t = small_table(Box::Heavy);
  t.expand(true);
  for (const auto& line : plain_lines(t, 30)) EXPECT_EQ(cell_width(line), 30) << line;
}

TEST(Table, CellStylesSitOnTopOfTheColumnStyle) {
  Table t;
  t.box(Box::None).header_style("bold cyan").border_style("blue");
  t.add_column("H", "dim");
  t.add_row({markup("[green]ok[/]")});
  auto lines = t.render(80);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0].spans(), ElementsAre(Span{" ", ""}, Span{"H", "bold cyan"}, Span{"  ", ""}));
  EXPECT_THAT(lines[1].spans(), ElementsAre(Span{" ", ""}, Span{"ok", "dim green"}, Span{" ", ""}));
  Table framed = small_table(Box::Rounded);
  framed.border_style("blue");
  EXPECT_EQ(framed.render(80)[0].spans(), (Spans{{"╭───┬────╮", "blue"}}));
}

// ---------------------------------------------------------------------------------------
// Panels and columns

// Rows made on demand lay out exactly as the same rows kept in the table, in the order in
// which they were added, and each is made at most twice (to measure, to draw), never kept.
TEST(Table, RowsMadeOnDemandLayOutAsKeptRows) {
  auto row = [](size_t i) {
    return std::vector<Text>{Text(std::to_string(i * 997)), markup("[green]{}[/] 中文 wrap", i),
                             Text(std::string(i % 5, 'x') + " a,b/c")};
  };
  auto table = [] {
    Table t;
    t.title(markup("[bold]T[/]")).show_lines(true).border_style("blue");
    t.add_column(Column{"N", "cyan", Justify::Right, {}, {}}).add_column("Text").add_column("More", "dim");
    return t;
  };
  Table kept = table(), made = table();
  for (size_t i = 0; i < 12; ++i) kept.add_row(row(i));
  size_t calls = 0;
  made.add_row(row(0));
  made.add_rows(10, [&](size_t i) {
    ++calls;
    return row(i + 1);
  });
  made.add_row(row(11));
  EXPECT_EQ(made.row_count(), 12u);
  for (int width : {12, 25, 40, 80}) {
    SCOPED_TRACE(width);
    calls = 0;
    auto expected = kept.render(width);
    auto lines = made.render(width);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(lines[k].spans(), expected[k].spans()) << k;
    EXPECT_LE(calls, 20u);
  }
}

// A long table made on demand draws each row's lines in the rows' order, and a row that
// fails stops the table where it stands, with the earliest row's failure.
TEST(Table, ALongTableDrawsAsItsRowsOneByOne) {
  constexpr size_t ROWS = 6000;
  auto row = [](size_t i) {
    return std::vector<Text>{Text(std::to_string(i)), markup("[green]{}[/] 中文", std::string(i % 23, 'w')),
                             Text(i % 7 ? "" : "a,b/c d")};
  };
  // Fixed widths: a row's lines then depend on that row alone.
  auto table = [] {
    Table t;
    t.show_lines(true).border_style("blue");
    t.add_column(Column{"N", "cyan", Justify::Right, 5, {}}).add_column(column("Text", Justify::Left, 9, {}));
    t.add_column(Column{"More", "dim", Justify::Center, 4, {}});
    return t;
  };
  Table whole = table();
  whole.add_rows(ROWS, row);
  std::vector<Text> expected;
  for (size_t i = 0; i < ROWS; ++i) {
    Table one = table();
    one.add_row(row(i));
    one.add_row({});  // for the rule between two rows
    std::vector<Text> lines = one.render(40);
    // The frame's top, the header and its rule; this row; the rule; the empty row; the bottom.
    const size_t own = lines.size() - 3 - 3;
    if (i == 0) expected.assign(lines.begin(), lines.begin() + 3);
    expected.insert(expected.end(), lines.begin() + 3, lines.begin() + 3 + static_cast<long>(own));
    expected.push_back(i + 1 < ROWS ? lines[3 + own] : lines.back());
  }
  std::vector<Text> lines = whole.render(40);
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t k = 0; k < lines.size(); ++k) ASSERT_EQ(lines[k].spans(), expected[k].spans()) << k;

  // Rows that fail when they are made: the table fails with the earliest.
  Table failing = table();
  failing.add_rows(ROWS, [&](size_t i) {
    if (i == 2999 || i == 3001) throw std::runtime_error("row " + std::to_string(i));
    return row(i);
  });
  try {
    failing.render(40, [](const Line&) {});
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "row 2999");
  }

  // A row that fails only when it is drawn: the lines of the rows before it went out, no more.
  std::vector<std::atomic<int>> made(ROWS);
  Table late = table();
  late.show_lines(false);
  late.add_rows(ROWS, [&](size_t i) {
    if (++made[i] == 2 && i == 1000) throw std::runtime_error("late");
    return std::vector<Text>{Text(std::to_string(i))};
  });
  std::vector<std::string> out;
  EXPECT_THROW(late.render(40, [&](const Line& line) { out.push_back(line.bytes()); }), std::runtime_error);
  ASSERT_EQ(out.size(), 3u + 1000u);
  EXPECT_THAT(out.back(), ::testing::HasSubstr(" 999 "));
}

// A sink that writes plain text gets lines without styles: the same bytes as the styled
// lines' text, for short and long tables, wrapped cells, and lines cut at a narrow width.
TEST(Table, UnstyledLinesHoldTheStyledLinesText) {
  for (size_t rows : {3u, 5000u}) {
    Table t;
    t.title(markup("[bold]标题[/] title")).show_lines(true).border_style("blue");
    t.add_column(Column{"N", "cyan", Justify::Right, {}, {}}).add_column("Text").add_column("More", "dim");
    t.add_rows(rows, [](size_t i) {
      return std::vector<Text>{Text(std::to_string(i * 31)), markup("[green]{}[/] 中文 wrap", i),
                               Text(std::string(i % 9, 'x') + " a,b/c 😀")};
    });
    for (int width : {3, 12, 25, 80}) {
      SCOPED_TRACE(testing::Message() << rows << " rows, " << width << " columns");
      std::vector<Text> styled = t.render(width);
      std::vector<std::string> plain;
      t.render(width, LineSink([&](const Line& line) { plain.push_back(line.bytes()); }, false));
      ASSERT_EQ(plain.size(), styled.size());
      for (size_t k = 0; k < plain.size(); ++k) ASSERT_EQ(plain[k], styled[k].plain()) << k;
    }
  }
}

TEST(Panel, SpansTheWidthWithTheTitleCentred) {
  Panel p(Text("body"));
  p.title(Text("标题"));
  auto lines = plain_lines(p, 20);
  EXPECT_THAT(lines, ElementsAre("╭────── 标题 ──────╮", "│ body             │", "╰──────────────────╯"));
  // The title keeps its own styles under the border's.
  Panel styled(Text("x"));
  styled.title(markup("a[bold]b[/]")).border_style("green");
  EXPECT_THAT(styled.render(20)[0].spans(),
              ElementsAre(Span{"╭───────", "green"}, Span{" ", ""}, Span{"a", "green"},
                          Span{"b", "green bold"}, Span{" ", ""}, Span{"───────╮", "green"}));
  Panel odd(Text("x"));
  odd.title(Text("ab"));
  EXPECT_EQ(plain_lines(odd, 11)[0], "╭── ab ───╮");  // the odd blank goes right
}

TEST(Panel, PaddingWrappingAndFixedWidth) {
  Panel p(Text("one two three four"));
  p.padding(1, 2).width(14).border_style("green");
  auto lines = p.render(80);
  std::vector<std::string> plain;
  for (const auto& l : lines) plain.push_back(l.plain());
  EXPECT_THAT(plain, ElementsAre("╭────────────╮", "│            │", "│  one two   │", "│  three     │",
                                 "│  four      │", "│            │", "╰────────────╯"));
  EXPECT_EQ(lines[0].spans(), (Spans{{"╭────────────╮", "green"}}));
}

TEST(Panel, ShrinksToItsContentWhenNotExpanded) {
  Panel p(Text("多行\n文本 text"));
  p.expand(false);
  EXPECT_THAT(plain_lines(p, 80),
              ElementsAre("╭───────────╮", "│ 多行      │", "│ 文本 text │", "╰───────────╯"));
}

std::shared_ptr<Panel> card(const char* body, const char* title) {
  auto p = std::make_shared<Panel>(Text(body));
  p->title(Text(title)).width(22).padding(0, 2);
  return p;
}

TEST(Columns, AsManyPerRowAsFit) {
  Columns cols;
  cols.add(card("¥1.00", "💰 余额"))
      .add(card("¥2.00", "📈 总收益"))
      .add(card("3", "节点"))
      .add(card("4", "对话"));
  auto wide = plain_lines(cols, 91);
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(cell_width(wide[1]), 91);
  EXPECT_EQ(wide[1],
            "│  ¥1.00             │ │  ¥2.00             │ │  3                 │ │  4                 │");
  auto narrow = plain_lines(cols, 90);
  ASSERT_EQ(narrow.size(), 6u);
  EXPECT_EQ(narrow[4], "│  4                 │");
}

TEST(Columns, RowsAreTopAligned) {
  Columns cols;
  cols.add(std::make_shared<Panel>(Panel(Text("a\nb\nc")).width(5)));
  cols.add(std::make_shared<Panel>(Panel(Text("d")).width(5)));
  EXPECT_THAT(plain_lines(cols, 80),
              ElementsAre("╭───╮ ╭───╮", "│ a │ │ d │", "│ b │ ╰───╯", "│ c │      ", "╰───╯      "));
}

// ---------------------------------------------------------------------------------------
// The console

std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(Console, NoEscapeCodesWhenNotATerminal) {
  EnvGuard no_color("NO_COLOR", nullptr);
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Console c(f);
  EXPECT_FALSE(c.styled());
  c.print("[bold red]❌ {}[/]", "x");
  c.print("[green]literal template[/]");
  c.print(std::string("[green]a value[/]"));  // a std::string is plain text
  c.write(markup("[cyan]prompt: [/]"));
  c.print(small_table(Box::Heavy));
  EXPECT_EQ(contents(f),
            "❌ x\nliteral template\n[green]a value[/]\nprompt: ┏━━━┳━━━━┓\n┃ A ┃ B  ┃\n┡━━━╇━━━━┩\n│ 1 │ 22 "
            "│\n└───┴────┘\n");
  std::fclose(f);
}

// A long table printed streams its lines in blocks: the bytes are its lines in order, styled
// or not, and a row that fails while drawn leaves the lines of the rows before it written,
// no more.
TEST(Console, PrintsALongTableAsItsLinesInOrder) {
  Table t;
  t.title(markup("[bold]标题[/] title")).show_lines(true).border_style("blue");
  t.add_column(Column{"N", "cyan", Justify::Right, {}, {}}).add_column("Text").add_column("More", "dim");
  t.add_rows(5000, [](size_t i) {
    return std::vector<Text>{Text(std::to_string(i)), markup("[green]{}[/] 中文 wrap", i * 7),
                             Text(std::string(i % 9, 'x') + " 😀")};
  });
  for (bool styled : {false, true}) {
    SCOPED_TRACE(styled ? "styled" : "plain");
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Console c(f, 30, styled);
    std::string expected;
    for (const Text& line : t.render(30)) expected += c.to_ansi(line) + "\n";
    c.print(t);
    EXPECT_EQ(contents(f), expected);
    std::fclose(f);
  }

  // Row 1000 fails the second time it is made: when it is drawn, after the measuring.
  auto numbers = [](size_t rows, const Table::RowMaker& make) {
    Table n;
    n.add_column(Column{"N", "", Justify::Right, 6, {}})
        .add_rows(rows, make);  // fixed: as wide for 1000 rows
    return n;
  };
  std::vector<std::atomic<int>> made(5000);
  Table late = numbers(5000, [&](size_t i) {
    if (++made[i] == 2 && i == 1000) throw std::runtime_error("late");
    return std::vector<Text>{Text(std::to_string(i))};
  });
  std::string expected;
  for (const Text& line :
       numbers(1000, [](size_t i) { return std::vector<Text>{Text(std::to_string(i))}; }).render(30))
    expected += line.plain() + "\n";
  expected.erase(expected.rfind("└"));  // all but the bottom of the frame
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Console c(f, 30, false);
  EXPECT_THROW(c.print(late), std::runtime_error);
  EXPECT_EQ(contents(f), expected);
  std::fclose(f);
}

// Text from outside reaches the terminal shown, never obeyed: whichever way it is inserted,
// styled or not, no control character but a line break or tab gets through.
TEST(Console, OutsideTextCarriesNoControlCharacters) {
  const std::string hostile =
      "T\x1b]0;owned\x07i\x1b[2Jt\rle\xc2\x9b"
      "6n\x7f\xff";
  const std::string shown = "T\uFFFD]0;owned\uFFFDi\uFFFD[2Jt\uFFFDle\uFFFD6n\uFFFD\uFFFD";
  Table table;
  table.title(Text(hostile)).add_column("名").add_row({Text(hostile)});
  Panel panel{Text(hostile)};
  panel.title(Text(hostile));
  for (bool styled : {false, true}) {
    SCOPED_TRACE(styled ? "styled" : "plain");
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Console c(f, 200, styled);
    c.print("[bold red]❌ {}[/]", hostile);  // a value in a template
    c.print(Text(hostile, "cyan"));         // plain text
    c.print(table);
    c.print(panel);
    std::string out = contents(f);
    std::fclose(f);
    // Only our own SGR codes may hold an escape.
    std::string without_styles = std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m"), "");
    for (unsigned char ch : without_styles)
      EXPECT_TRUE(ch >= 0x20 || ch == '\n') << "control character " << int(ch) << " in " << without_styles;
    EXPECT_NE(without_styles.find("❌ " + shown), std::string::npos) << without_styles;
    EXPECT_NE(without_styles.find("\n" + shown + "\n"), std::string::npos);
  }
  EXPECT_EQ(markup("[green]a\tb\nc[/]").plain(), "a b\nc");  // a tab is one blank, a line break kept
}

// Bidirectional controls in outside text would reorder what the terminal shows after them
// (a file name that reads backwards, a forged amount); each is shown as U+FFFD. Joiners
// and variation selectors, which emoji need, stay.
TEST(Console, OutsideTextCarriesNoBidiControls) {
  for (const char* bidi : {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C", "\u202D", "\u202E",
                           "\u2066", "\u2067", "\u2068", "\u2069"}) {
    SCOPED_TRACE(bidi);
    const std::string value = std::string("a") + bidi + "b";
    EXPECT_EQ(markup("[cyan]{}[/]", value).plain(), "a\uFFFDb");
    Table table;
    table.add_column("名").add_row({Text(value)});
    for (const Text& line : table.render(40)) EXPECT_EQ(line.plain().find(bidi), std::string::npos);
  }
  EXPECT_EQ(Text("👍🏽 ❤️ 👨\u200D💻").plain(), "👍🏽 ❤️ 👨\u200D💻");
}

TEST(Console, WidthFromColumnsElseEighty) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    EnvGuard cols("COLUMNS", "57");
    EXPECT_EQ(Console(f).width(), 57);
  }
  for (const char* bad : {static_cast<const char*>(nullptr), "", "wide", "-3"}) {
    EnvGuard cols("COLUMNS", bad);
    EXPECT_EQ(Console(f).width(), 80) << (bad ? bad : "(unset)");
  }
  std::fclose(f);
}

TEST(Console, TerminalGetsStylesAndItsOwnWidth) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 123;
  ws.ws_row = 40;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  std::FILE* term = ::fdopen(slave, "w");
  ASSERT_NE(term, nullptr);
  {
    EnvGuard no_color("NO_COLOR", nullptr);
    EnvGuard cols("COLUMNS", "50");
    EnvGuard xterm("TERM", "xterm-256color");
    Console c(term);
    EXPECT_TRUE(c.styled());
    EXPECT_EQ(c.width(), 123);
  }
  {
    EnvGuard no_color("NO_COLOR", "1");
    EXPECT_FALSE(Console(term).styled());
  }
  {
    EnvGuard no_color("NO_COLOR", nullptr);
    EnvGuard dumb("TERM", "dumb");
    EXPECT_FALSE(Console(term).styled());
  }
  std::fclose(term);
  ::close(master);
}

TEST(Console, AnsiForm) {
  Console styled(stdout, 80, true);
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"[bold cyan]x[/]", "\x1b[1;36mx\x1b[0m"},
      {"[gold1]g[/]", "\x1b[38;5;220mg\x1b[0m"},
      {"[red][bold]a[/]b[/]", "\x1b[1;31ma\x1b[0m\x1b[31mb\x1b[0m"},
      {"[green]a [blue]b[/][/]", "\x1b[32ma \x1b[0m\x1b[34mb\x1b[0m"},  // the inner colour wins
      {"[dim italic underline]u[/]", "\x1b[2;3;4mu\x1b[0m"},
      {"[yellow]a\nb[/]", "\x1b[33ma\x1b[0m\n\x1b[33mb\x1b[0m"},
      {"[magenta white]w[/]", "\x1b[37mw\x1b[0m"},
      {"[red bold]x[/]", "\x1b[1;31mx\x1b[0m"},  // attributes in their fixed order
      // Neighbours named differently stay apart even where their codes are the same.
      {"[bold][bold]a[/]b[/]", "\x1b[1ma\x1b[0m\x1b[1mb\x1b[0m"},
  };
  for (const auto& [tmpl, ansi] : cases) EXPECT_EQ(styled.to_ansi(parse_markup(tmpl)), ansi) << tmpl;
  Console plain(stdout, 80, false);
  EXPECT_EQ(plain.to_ansi(parse_markup("[bold]x[/]")), "x");
}

}  // namespace
}  // namespace zelvo::console
