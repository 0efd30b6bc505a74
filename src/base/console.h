// Styled terminal output: markup templates, tables, panels and columns.
//
// Markup is read only from the program's own literal templates: "[bold red]…[/]" opens a
// style and "[/]" closes the style opened last. Values inserted with markup() are plain
// text and are never read as markup, so a "[" in a server's answer is shown as it is.
//
// Made in: console_markup.cpp (Style, Text, markup), console_wrap.cpp (cells, wrapping,
// cutting, Line; console_wrap.h holds what the renderers share), console_table.cpp,
// console_panel.cpp (Panel, Columns), console_output.cpp (Console).
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

namespace zelvo::console {

// How text is shown: a list of style words (attributes such as bold and dim, colours such
// as red and gold1), read once from their names. A nested style lists the outer style's
// words first; attributes add up and the last colour named wins. Two styles are the same
// when they list the same words in the same order. Empty: unstyled.
class Style {
 public:
  Style() = default;
  // Blank-separated words; a word that names no style is left out.
  Style(std::string_view names);                                       // NOLINT: names convert implicitly
  Style(const char* names) : Style(std::string_view(names)) {}         // NOLINT
  Style(const std::string& names) : Style(std::string_view(names)) {}  // NOLINT
  // A markup tag: at least one word and every word a style's, else nullopt.
  static std::optional<Style> from_tag(std::string_view tag);

  // `inner` inside this style.
  Style operator+(const Style& inner) const;
  bool empty() const { return words_.empty(); }
  // The words as they are written, one blank apart.
  std::string name() const;
  // The terminal's SGR parameters ("1;31"): attributes in a fixed order, then the colour.
  // Empty when the style changes nothing.
  void append_sgr(std::string& out) const;
  bool operator==(const Style&) const = default;

 private:
  std::string words_;  // one byte a word: its place in the table of style words
};

std::ostream& operator<<(std::ostream& os, const Style& style);

// A run of text in one style.
struct Span {
  std::string text;
  Style style;
  bool operator==(const Span&) const = default;
};

// The spans of a text. Most texts are one span: it is held in place, so a table cell costs
// no allocation beyond its text.
using Spans = boost::container::small_vector<Span, 1>;

// Styled text: a sequence of spans. May hold line breaks and tabs; any other control
// character and every bidirectional control in a span's text is shown as U+FFFD (see
// printable() and is_bidi_control() in base/text.h).
class Text {
 public:
  Text() = default;
  Text(std::string plain, Style style = {});             // NOLINT: plain text converts implicitly
  Text(const char* plain) : Text(std::string(plain)) {}  // NOLINT

  Text& append(std::string text, const Style& style = {});
  Text& append(const char* text, const Style& style = {}) { return append(std::string(text), style); }
  Text& append(const Text& other);
  // Every span's style put inside `style` (an outer style, as markup nesting does).
  Text& stylize(const Style& style);

  const Spans& spans() const { return spans_; }
  std::string plain() const;  // the text without styles
  int cell_width() const;     // terminal cells of the widest line
  bool empty() const;

 private:
  Spans spans_;
};

// Parses a markup template. "\[" stands for a literal "[". A "[" that does not open a
// known tag is kept as it is.
Text parse_markup(std::string_view markup);
// Escapes a value so that parse_markup shows it literally.
std::string escape_markup(std::string_view value);

namespace detail {
struct Escaped {
  std::string_view value;
};
template <typename T>
decltype(auto) protect(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return Escaped{std::string_view(v)};
  else
    return (v);
}
}  // namespace detail

// Formats `tmpl` with fmt rules ("{}", "{:.2f}") and parses the result as markup; the
// inserted values are escaped first, so they are never read as tags.
template <typename... Args>
Text markup(std::string_view tmpl, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return parse_markup(tmpl);
  } else {
    return parse_markup(fmt::vformat(tmpl, fmt::make_format_args(detail::protect(args)...)));
  }
}

// Terminal cells taken by a UTF-8 string (CJK and most emoji two, combining marks zero).
int cell_width(std::string_view text);
// A text broken into lines of at most `width` cells at its line breaks and where it must:
// after a blank (dropped there), a comma or a slash, and around wide (CJK) characters; a
// word longer than the line is cut. Only a glyph wider than `width` stands wider.
std::vector<Text> wrap(const Text& text, int width);

enum class Justify { Left, Center, Right };

enum class Box {
  Heavy,    // the default full frame: ┏━┳━┓ ┃ ┡━╇━┩ │ └─┴─┘
  Rounded,  // ╭─┬─╮ │ ├─┼─┤ ╰─┴─╯
  Simple,   // a rule under the header only
  None,     // no lines at all
};

// One laid-out line on its way to the terminal: its bytes and the runs of one style each
// (neighbouring runs differ in style, as neighbouring spans of a Text do). Runs point at
// style names owned by whatever made the line, so a Line is read only while it is handed
// over, never kept. An unstyled line keeps its bytes alone: it is one unstyled run.
class Line {
 public:
  struct Run {
    size_t end;          // one past the run's last byte
    const Style* style;  // never null
  };
  explicit Line(bool styled = true) : styled_(styled) {}
  void append(std::string_view text, const Style& style);
  void append(const Line& other);
  void append(const Text& text);
  void repeat(std::string_view piece, int n, const Style& style);
  void clear();
  const std::string& bytes() const { return bytes_; }
  const std::vector<Run>& runs() const { return runs_; }  // none when unstyled
  bool styled() const { return styled_; }
  Text text() const;

 private:
  void close_run(const Style& style);
  std::string bytes_;
  std::vector<Run> runs_;
  bool styled_;
};

// Where laid-out lines go. A sink that writes plain text says so: the lines it is handed
// are then unstyled, and a long table spends nothing on styles that nobody sees.
class LineSink {
 public:
  LineSink() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, LineSink> &&
                                                    std::is_invocable_v<const F&, const Line&>>>
  LineSink(F put, bool styled = true) : put_(std::move(put)), styled_(styled) {}  // NOLINT: from a function
  void operator()(const Line& line) const { put_(line); }
  bool styled() const { return styled_; }

 private:
  std::function<void(const Line&)> put_;
  bool styled_ = true;
};

// Something the console can lay out in a given width, line by line.
class Renderable {
 public:
  virtual ~Renderable() = default;
  // Lines of at most `width` cells (a table or panel fills its lines to one width), each
  // handed to `sink` as soon as it is made.
  virtual void render(int width, const LineSink& sink) const = 0;
  // The same lines, collected.
  std::vector<Text> render(int width) const;
  // The width it wants when unconstrained.
  virtual int natural_width() const = 0;
};

// What a column's cells are, for a table that must shrink: text that wraps gives room
// first (below its minimum width too), then words kept whole (a state, a label), numbers
// and amounts last. A cell is split only when no column of a lower kind can give a cell.
enum class Keep { Text, Word, Number };

struct Column {
  std::string header;
  Style style;  // applied to every cell of the column
  Justify justify = Justify::Left;
  std::optional<int> width;  // fixed width in cells
  std::optional<int> min_width;
  bool no_wrap = false;
  Keep keep = Keep::Text;
};

class Table : public Renderable {
 public:
  Table& title(Text t);
  Table& show_header(bool on);
  Table& header_style(Style style);  // "bold" unless set
  Table& box(Box kind);              // Heavy unless set
  Table& show_lines(bool on);        // rules between rows
  Table& expand(bool on);            // fill the whole width
  Table& border_style(Style style);  // style of the frame's lines
  Table& add_column(Column c);
  Table& add_column(std::string header, Style style = {});
  Table& add_row(std::vector<Text> cells);
  // `count` rows made on demand by `make(0)` to `make(count - 1)`. A row is made once to
  // measure it and once more to draw it, and never kept: a table of a million rows costs
  // the memory of one.
  using RowMaker = std::function<std::vector<Text>(size_t)>;
  Table& add_rows(size_t count, RowMaker make);
  size_t row_count() const;

  using Renderable::render;
  void render(int width, const LineSink& sink) const override;
  int natural_width() const override;

 private:
  // Rows kept as given, or made on demand; a table is a list of such blocks in order.
  struct Block {
    std::vector<std::vector<Text>> kept;
    size_t made = 0;
    RowMaker make;
  };
  // Every row in order, each with its place in the table.
  using RowVisit = std::function<void(size_t, const std::vector<Text>&)>;
  void for_rows(const RowVisit& visit) const;

  std::optional<Text> title_;
  bool show_header_ = true;
  Style header_style_ = "bold";
  Box box_ = Box::Heavy;
  bool show_lines_ = false;
  bool expand_ = false;
  Style border_style_;
  std::vector<Column> columns_;
  std::vector<Block> blocks_;
};

class Panel : public Renderable {
 public:
  explicit Panel(Text body);
  Panel& title(Text t);
  Panel& border_style(Style style);
  Panel& width(int cells);                 // a fixed width; by default the panel spans the console
  Panel& expand(bool on);                  // false: as wide as its content
  Panel& padding(int lines, int columns);  // 0, 1 unless set

  using Renderable::render;
  void render(int width, const LineSink& sink) const override;
  int natural_width() const override;

 private:
  Text body_;
  std::optional<Text> title_;
  Style border_style_;
  std::optional<int> width_;
  bool expand_ = true;
  int pad_lines_ = 0;
  int pad_columns_ = 1;
};

// Renderables side by side in equal-width cells one blank apart, as many per row as fit.
class Columns : public Renderable {
 public:
  Columns& add(std::shared_ptr<Renderable> item);
  using Renderable::render;
  void render(int width, const LineSink& sink) const override;
  int natural_width() const override;

 private:
  std::vector<std::shared_ptr<Renderable>> items_;
};

// The styled output of one stream. Styles are written only when the stream is a terminal,
// NO_COLOR is unset and TERM is not "dumb"; the width is the terminal's, else COLUMNS, else 80.
class Console {
 public:
  explicit Console(std::FILE* stream = stdout);
  // A console with a set width and styling, whatever the stream is.
  Console(std::FILE* stream, int width, bool styled);

  void print(const Text& text);  // the text and a line break
  // A literal template is markup; a std::string converts to plain Text and is shown as is.
  void print(const char* tmpl) { print(markup(tmpl)); }
  void print(const Renderable& item);
  template <typename... Args>
  void print(std::string_view tmpl, const Args&... args) {
    print(markup(tmpl, args...));
  }
  // The text without a line break (for prompts).
  void write(const char* tmpl) { write(markup(tmpl)); }
  void write(const Text& text);

  int width() const { return width_; }
  bool styled() const { return styled_; }
  // The ANSI form (or the plain form when not styled) of a line.
  std::string to_ansi(const Text& text) const;

 private:
  void append_ansi(std::string& out, std::string_view text, const Style& style) const;

  std::FILE* stream_;
  int width_ = 80;
  bool styled_ = false;
};

// The console on standard output, created on first use.
Console& out();

}  // namespace zelvo::console

// An inserted value is formatted with its own format first ("{:<10}" pads the value as it
// is shown) and only then escaped.
template <>
struct fmt::formatter<zelvo::console::detail::Escaped> {
  std::string format_spec;
  auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    format_spec.assign(ctx.begin(), it);
    return it;
  }
  template <typename Ctx>
  auto format(const zelvo::console::detail::Escaped& e, Ctx& ctx) const {
    std::string shown = fmt::format(fmt::runtime("{:" + format_spec + "}"), e.value);
    std::string escaped = zelvo::console::escape_markup(shown);
    return std::copy(escaped.begin(), escaped.end(), ctx.out());
  }
};
