#include "base/console.h"

#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

#include <utf8proc.h>

#include "base/text.h"

namespace zelvo::console {

namespace {

// ---------------------------------------------------------------------------------------
// Code points and cells

// One code point at s[i]: its bytes (an invalid byte is one of its own) and its cells.
std::pair<size_t, int> next_code_point(std::string_view s, size_t i) {
  auto [cp, n] = decode_utf8(s, i);
  if (n == 0) return {1, 1};  // an undecodable byte still takes a cell
  if (cp == 0xFE0F || cp == 0xFE0E || cp == 0x200D) return {n, 0};
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME) return {n, 0};
  return {n, utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp))};
}

// The smallest piece of text that is laid out as a unit: a code point with the zero-width
// code points (variation selectors, combining marks) that follow it.
struct Glyph {
  std::string bytes;
  int width = 0;
  const std::string* style = nullptr;
  bool blank() const { return bytes == " "; }
};

std::vector<Glyph> glyphs_of(const Text& line) {
  std::vector<Glyph> out;
  for (const Span& span : line.spans()) {
    std::string_view s = span.text;
    for (size_t i = 0; i < s.size();) {
      auto [n, w] = next_code_point(s, i);
      if (w == 0 && !out.empty() && out.back().style == &span.style) {
        out.back().bytes.append(s.substr(i, n));
      } else {
        out.push_back(Glyph{std::string(s.substr(i, n)), w, &span.style});
      }
      i += n;
    }
  }
  return out;
}

Text text_of(const std::vector<Glyph>& glyphs, size_t begin, size_t end) {
  Text out;
  for (size_t i = begin; i < end; ++i) out.append(glyphs[i].bytes, *glyphs[i].style);
  return out;
}

// A line may break before glyph i after a blank, a comma or a slash (lists such as
// "{a,b,c}" and "a/b/c" are read as several words), and on either side of a wide (CJK) glyph.
bool break_before(const std::vector<Glyph>& g, size_t i) {
  if (i == 0 || i >= g.size()) return false;
  const std::string& prev = g[i - 1].bytes;
  return prev == " " || prev == "," || prev == "/" || g[i - 1].width > 1 || g[i].width > 1;
}

// ---------------------------------------------------------------------------------------
// Lines

std::vector<Text> split_lines(const Text& text) {
  std::vector<Text> lines(1);
  for (const Span& span : text.spans()) {
    size_t start = 0;
    for (;;) {
      size_t nl = span.text.find('\n', start);
      lines.back().append(span.text.substr(start, nl - start), span.style);
      if (nl == std::string::npos) break;
      lines.emplace_back();
      start = nl + 1;
    }
  }
  return lines;
}

// Breaks one line into lines of at most `width` cells: at blanks where possible, between
// wide characters, and else inside a word. Blanks at a break are dropped; nothing else is.
std::vector<Text> wrap_line(const Text& line, int width) {
  std::vector<Glyph> g = glyphs_of(line);
  std::vector<Text> out;
  size_t start = 0;
  while (start < g.size()) {
    size_t i = start;
    int used = 0;
    while (i < g.size() && used + g[i].width <= width) used += g[i++].width;
    if (i == g.size()) {
      out.push_back(text_of(g, start, i));
      break;
    }
    if (i == start) ++i;  // a glyph wider than the line still goes somewhere
    size_t cut = i;
    if (i < g.size() && !g[i].blank()) {
      for (size_t b = i; b > start; --b) {
        if (break_before(g, b)) {
          cut = b;
          break;
        }
      }
    }
    size_t end = cut;
    while (end > start && g[end - 1].blank()) --end;
    if (end == start) end = cut;  // a line of blanks only
    out.push_back(text_of(g, start, end));
    start = cut;
    while (start < g.size() && g[start].blank()) ++start;
  }
  if (out.empty()) out.emplace_back();
  return out;
}

// The widest piece of a text that cannot be broken without cutting a word.
int longest_word(const Text& text) {
  int longest = 0;
  for (const Text& line : split_lines(text)) {
    std::vector<Glyph> g = glyphs_of(line);
    int run = 0;
    for (size_t i = 0; i < g.size(); ++i) {
      if (break_before(g, i)) run = 0;
      if (!g[i].blank()) run += g[i].width;
      longest = std::max(longest, run);
    }
  }
  return longest;
}

// The widest single glyph of a text: the narrowest a column can be without cutting it.
int widest_glyph(const Text& text) {
  int widest = 0;
  for (const Glyph& g : glyphs_of(text)) widest = std::max(widest, g.width);
  return widest;
}

Text blanks(int n, const std::string& style = "") {
  return n > 0 ? Text(std::string(static_cast<size_t>(n), ' '), style) : Text();
}

Text repeat(std::string_view piece, int n, const std::string& style) {
  std::string s;
  for (int i = 0; i < n; ++i) s.append(piece);
  return Text(s, style);
}

// The first `width` cells of a line.
Text truncate(const Text& line, int width) {
  std::vector<Glyph> g = glyphs_of(line);
  size_t i = 0;
  int used = 0;
  while (i < g.size() && used + g[i].width <= width) used += g[i++].width;
  return text_of(g, 0, i);
}

// One line made exactly `width` cells wide: filled with blanks, or cut when it is wider
// (a glyph wider than a squeezed column), so that a frame around it stays whole.
Text fit(const Text& line, int width, Justify justify) {
  const Text shown = line.cell_width() > width ? truncate(line, width) : line;
  int extra = width - shown.cell_width();
  if (extra <= 0) return shown;
  int left = justify == Justify::Left ? 0 : justify == Justify::Right ? extra : extra / 2;
  Text out = blanks(left);
  out.append(shown);
  out.append(blanks(extra - left));
  return out;
}

Text joined(std::initializer_list<Text> parts) {
  Text out;
  for (const Text& p : parts) out.append(p);
  return out;
}

// ---------------------------------------------------------------------------------------
// Styles

const char* const STYLE_WORDS[] = {"bold",   "dim",  "italic", "underline", "red",   "green",
                                   "yellow", "cyan", "blue",   "magenta",   "white", "gold1"};

bool known_word(std::string_view w) {
  for (const char* k : STYLE_WORDS)
    if (w == k) return true;
  return false;
}

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// "bold red" as a tag: every word known, at least one. Returns the normalised style.
std::optional<std::string> style_tag(std::string_view tag) {
  auto words = words_of(tag);
  if (words.empty()) return std::nullopt;
  std::string style;
  for (auto w : words) {
    if (!known_word(w)) return std::nullopt;
    if (!style.empty()) style += ' ';
    style.append(w);
  }
  return style;
}

std::string combine(const std::string& outer, const std::string& inner) {
  if (outer.empty()) return inner;
  if (inner.empty()) return outer;
  return outer + " " + inner;
}

// The attributes in SGR order (codes 1 to 4) and the colours a style may name.
constexpr std::string_view ATTRIBUTES[] = {"bold", "dim", "italic", "underline"};
constexpr std::pair<std::string_view, std::string_view> COLOURS[] = {
    {"red", "31"},     {"green", "32"}, {"yellow", "33"}, {"blue", "34"},
    {"magenta", "35"}, {"cyan", "36"},  {"white", "37"},  {"gold1", "38;5;220"},
};

// SGR parameters of a style: attributes in a fixed order, then the last colour named.
std::string sgr_of(std::string_view style) {
  bool attr[4] = {false, false, false, false};
  std::string colour;
  for (auto w : words_of(style)) {
    for (int i = 0; i < 4; ++i)
      if (w == ATTRIBUTES[i]) attr[i] = true;
    for (const auto& [name, code] : COLOURS)
      if (w == name) colour = code;
  }
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (!attr[i]) continue;
    if (!out.empty()) out += ';';
    out += static_cast<char>('1' + i);
  }
  if (!colour.empty()) out += (out.empty() ? "" : ";") + colour;
  return out;
}

int terminal_width(std::FILE* stream) {
  winsize ws{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* cols = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long n = std::strtol(cols, &end, 10);
    if (end != cols && *end == '\0' && n > 0 && n < 100000) return static_cast<int>(n);
  }
  return 80;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Text and markup

Text::Text(std::string plain, std::string style) {
  append(std::move(plain), style);
}

Text& Text::append(std::string text, const std::string& style) {
  if (text.empty()) return *this;
  // Every piece of text reaches the terminal through here; values from outside must not
  // carry control characters or escape sequences to it.
  text = printable(text);
  if (!spans_.empty() && spans_.back().style == style)
    spans_.back().text += text;
  else
    spans_.push_back(Span{std::move(text), style});
  return *this;
}

Text& Text::append(const Text& other) {
  for (const Span& s : other.spans_) append(s.text, s.style);
  return *this;
}

Text& Text::stylize(const std::string& style) {
  for (Span& s : spans_) s.style = combine(style, s.style);
  return *this;
}

std::string Text::plain() const {
  std::string out;
  for (const Span& s : spans_) out += s.text;
  return out;
}

int Text::cell_width() const {
  int widest = 0;
  for (const Text& line : split_lines(*this)) {
    int w = 0;
    for (const Span& s : line.spans()) w += console::cell_width(s.text);
    widest = std::max(widest, w);
  }
  return widest;
}

bool Text::empty() const {
  return spans_.empty();
}

Text parse_markup(std::string_view m) {
  Text out;
  std::vector<std::string> open;  // the full style in force at each level
  std::string pending;
  auto current = [&] { return open.empty() ? std::string() : open.back(); };
  auto flush = [&] {
    out.append(pending, current());
    pending.clear();
  };
  for (size_t i = 0; i < m.size();) {
    char c = m[i];
    if (c == '\\' && i + 1 < m.size() && (m[i + 1] == '[' || m[i + 1] == '\\')) {
      pending += m[i + 1];
      i += 2;
      continue;
    }
    if (c == '[') {
      size_t close = m.find(']', i + 1);
      if (close != std::string_view::npos) {
        std::string_view tag = m.substr(i + 1, close - i - 1);
        if (tag == "/" && !open.empty()) {
          flush();
          open.pop_back();
          i = close + 1;
          continue;
        }
        if (auto style = style_tag(tag)) {
          flush();
          open.push_back(combine(current(), *style));
          i = close + 1;
          continue;
        }
      }
    }
    pending += c;
    ++i;
  }
  flush();
  return out;
}

std::string escape_markup(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

int cell_width(std::string_view text) {
  int w = 0;
  for (size_t i = 0; i < text.size();) {
    auto [n, cells] = next_code_point(text, i);
    i += n;
    w += cells;
  }
  return w;
}

std::vector<Text> wrap(const Text& text, int width) {
  std::vector<Text> out;
  for (const Text& line : split_lines(text)) {
    auto wrapped = wrap_line(line, std::max(width, 1));
    out.insert(out.end(), wrapped.begin(), wrapped.end());
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Table

namespace {

struct Rule {
  const char* left;
  const char* fill;
  const char* cross;
  const char* right;
};
struct Bars {
  const char* left;
  const char* sep;
  const char* right;
};
struct BoxChars {
  Rule top;
  Bars head;
  Rule head_rule;
  Bars body;
  Rule row_rule;
  Rule bottom;
};

const BoxChars HEAVY{{"┏", "━", "┳", "┓"}, {"┃", "┃", "┃"},      {"┡", "━", "╇", "┩"},
                     {"│", "│", "│"},      {"├", "─", "┼", "┤"}, {"└", "─", "┴", "┘"}};
const BoxChars ROUNDED{{"╭", "─", "┬", "╮"}, {"│", "│", "│"},      {"├", "─", "┼", "┤"},
                       {"│", "│", "│"},      {"├", "─", "┼", "┤"}, {"╰", "─", "┴", "╯"}};
// Blank edges and separators; the only line is the rule under the header.
const BoxChars SIMPLE{{" ", " ", " ", " "}, {" ", " ", " "},      {" ", "─", "─", " "},
                      {" ", " ", " "},      {" ", " ", " ", " "}, {" ", " ", " ", " "}};

constexpr int PAD = 1;  // blanks on each side of a cell

}  // namespace

Table& Table::title(Text t) {
  title_ = std::move(t);
  return *this;
}
Table& Table::show_header(bool on) {
  show_header_ = on;
  return *this;
}
Table& Table::header_style(std::string style) {
  header_style_ = std::move(style);
  return *this;
}
Table& Table::box(Box kind) {
  box_ = kind;
  return *this;
}
Table& Table::show_lines(bool on) {
  show_lines_ = on;
  return *this;
}
Table& Table::expand(bool on) {
  expand_ = on;
  return *this;
}
Table& Table::border_style(std::string style) {
  border_style_ = std::move(style);
  return *this;
}
Table& Table::add_column(Column c) {
  columns_.push_back(std::move(c));
  return *this;
}
Table& Table::add_column(std::string header, std::string style) {
  Column c;
  c.header = std::move(header);
  c.style = std::move(style);
  return add_column(std::move(c));
}
Table& Table::add_row(std::vector<Text> cells) {
  rows_.push_back(std::move(cells));
  return *this;
}

namespace {

struct Layout {
  const BoxChars* chars = nullptr;  // null: no lines at all
  int edge = 0;                     // cells of each outer edge
  int sep = 0;                      // cells between two columns
};

Layout layout_of(Box kind) {
  switch (kind) {
    case Box::Heavy:
      return {&HEAVY, 1, 1};
    case Box::Rounded:
      return {&ROUNDED, 1, 1};
    case Box::Simple:
      return {&SIMPLE, 1, 1};
    case Box::None:
      return {nullptr, 0, 0};
  }
  return {};
}

}  // namespace

namespace {

// Content widths of the columns when nothing constrains them.
std::vector<int> natural_widths(const std::vector<Column>& columns,
                                const std::vector<std::vector<Text>>& rows, bool header) {
  std::vector<int> w(columns.size(), 0);
  for (size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].width) {
      w[c] = std::max(*columns[c].width, 0);
      continue;
    }
    if (header) w[c] = cell_width(columns[c].header);
    for (const auto& row : rows)
      if (c < row.size()) w[c] = std::max(w[c], row[c].cell_width());
    if (columns[c].min_width) w[c] = std::max(w[c], *columns[c].min_width);
  }
  return w;
}

}  // namespace

int Table::natural_width() const {
  Layout lay = layout_of(box_);
  auto w = natural_widths(columns_, rows_, show_header_);
  int total = 2 * lay.edge;
  for (int x : w) total += x + 2 * PAD;
  if (!w.empty()) total += lay.sep * static_cast<int>(w.size() - 1);
  return total;
}

std::vector<Text> Table::render(int width) const {
  std::vector<Text> out;
  const size_t n = columns_.size();
  Layout lay = layout_of(box_);
  std::vector<int> w = natural_widths(columns_, rows_, show_header_);
  int total = natural_width();

  if (total > width) {
    // Shrink the widest column one cell at a time, in steps that give up ever more: the
    // flexible columns down to their longest word (and minimum width), then the fixed ones
    // too; then every column down to its widest glyph, cutting words; at last to one cell.
    std::vector<int> word_floor(n, 1), glyph_floor(n, 1);
    for (size_t c = 0; c < n; ++c) {
      auto take = [&](const Text& t) {
        word_floor[c] = std::max(word_floor[c], longest_word(t));
        glyph_floor[c] = std::max(glyph_floor[c], widest_glyph(t));
      };
      if (show_header_) take(Text(columns_[c].header));
      for (const auto& row : rows_)
        if (c < row.size()) take(row[c]);
      word_floor[c] = std::max(word_floor[c], columns_[c].min_width.value_or(1));
    }
    for (int pass = 0; pass < 4 && total > width; ++pass) {
      for (;;) {
        if (total <= width) break;
        int best = -1;
        for (size_t c = 0; c < n; ++c) {
          bool rigid = columns_[c].width || columns_[c].no_wrap;
          if (pass == 0 && rigid) continue;
          int floor = pass < 2 ? word_floor[c] : pass == 2 ? glyph_floor[c] : 1;
          if (w[c] <= floor) continue;
          if (best < 0 || w[c] > w[static_cast<size_t>(best)]) best = static_cast<int>(c);
        }
        if (best < 0) break;
        --w[static_cast<size_t>(best)];
        --total;
      }
    }
  } else if (expand_ && total < width && n > 0) {
    std::vector<size_t> flexible;
    for (size_t c = 0; c < n; ++c)
      if (!columns_[c].width) flexible.push_back(c);
    for (size_t k = 0; total < width && !flexible.empty(); ++k, ++total) ++w[flexible[k % flexible.size()]];
  }

  if (title_) {
    for (const Text& line : wrap(*title_, std::max(total, 1)))
      out.push_back(fit(line, total, Justify::Center));
  }
  if (n == 0) return out;

  const std::string& bs = border_style_;
  auto rule = [&](const Rule& r) {
    Text line(r.left, bs);
    for (size_t c = 0; c < n; ++c) {
      line.append(repeat(r.fill, w[c] + 2 * PAD, bs));
      line.append(c + 1 < n ? r.cross : r.right, bs);
    }
    out.push_back(std::move(line));
  };
  // One table row: every cell wrapped to its column, the row as tall as its tallest cell.
  auto row_lines = [&](const std::vector<Text>& cells, const Bars* bars, bool header) {
    std::vector<std::vector<Text>> wrapped(n);
    size_t height = 1;
    for (size_t c = 0; c < n; ++c) {
      Text cell = c < cells.size() ? cells[c] : Text();
      cell.stylize(header ? header_style_ : columns_[c].style);
      wrapped[c] = wrap(cell, std::max(w[c], 1));
      height = std::max(height, wrapped[c].size());
    }
    for (size_t k = 0; k < height; ++k) {
      Text line;
      if (lay.edge) line.append(bars ? bars->left : " ", bs);
      for (size_t c = 0; c < n; ++c) {
        Text content = k < wrapped[c].size() ? wrapped[c][k] : Text();
        line.append(blanks(PAD));
        line.append(fit(content, w[c], columns_[c].justify));
        line.append(blanks(PAD));
        if (c + 1 < n && lay.sep) line.append(bars ? bars->sep : " ", bs);
      }
      if (lay.edge) line.append(bars ? bars->right : " ", bs);
      out.push_back(std::move(line));
    }
  };

  const BoxChars* bx = lay.chars;
  if (bx) rule(bx->top);
  if (show_header_) {
    std::vector<Text> headers;
    for (const Column& c : columns_) headers.emplace_back(c.header);
    row_lines(headers, bx ? &bx->head : nullptr, true);
    if (bx) rule(bx->head_rule);
  }
  for (size_t r = 0; r < rows_.size(); ++r) {
    if (r > 0 && show_lines_ && bx) rule(bx->row_rule);
    row_lines(rows_[r], bx ? &bx->body : nullptr, false);
  }
  if (bx) rule(bx->bottom);
  // More columns than the width holds even at one cell each: the lines are cut rather
  // than run past the edge of the terminal.
  if (total > width)
    for (Text& line : out) line = truncate(line, std::max(width, 0));
  return out;
}

// ---------------------------------------------------------------------------------------
// Panel

Panel::Panel(Text body) : body_(std::move(body)) {}

Panel& Panel::title(Text t) {
  title_ = std::move(t);
  return *this;
}
Panel& Panel::border_style(std::string style) {
  border_style_ = std::move(style);
  return *this;
}
Panel& Panel::width(int cells) {
  width_ = cells;
  return *this;
}
Panel& Panel::expand(bool on) {
  expand_ = on;
  return *this;
}
Panel& Panel::padding(int lines, int columns) {
  pad_lines_ = std::max(lines, 0);
  pad_columns_ = std::max(columns, 0);
  return *this;
}

int Panel::natural_width() const {
  if (width_) return *width_;
  int w = body_.cell_width() + 2 * pad_columns_ + 2;
  if (title_) w = std::max(w, title_->cell_width() + 2 + 4);
  return w;
}

std::vector<Text> Panel::render(int width) const {
  int w = width_ ? std::min(*width_, width) : expand_ ? width : std::min(natural_width(), width);
  w = std::max(w, 2 * pad_columns_ + 3);
  const int inner = w - 2;
  const int content = inner - 2 * pad_columns_;
  const std::string& bs = border_style_;
  std::vector<Text> out;

  if (title_ && w > 4) {
    // The title, a blank either side, centred in the top border.
    Text t;
    for (const Text& line : split_lines(*title_)) {
      if (!t.empty()) t.append(" ");
      t.append(line);
    }
    t.stylize(bs);
    t = truncate(joined({Text(" "), t, Text(" ")}), w - 4);
    int excess = w - 4 - t.cell_width();
    int left = excess / 2;
    out.push_back(
        joined({Text("╭─", bs), repeat("─", left, bs), t, repeat("─", excess - left, bs), Text("─╮", bs)}));
  } else {
    out.push_back(joined({Text("╭", bs), repeat("─", inner, bs), Text("╮", bs)}));
  }
  Text empty_line = joined({Text("│", bs), blanks(inner), Text("│", bs)});
  for (int i = 0; i < pad_lines_; ++i) out.push_back(empty_line);
  for (const Text& line : wrap(body_, content)) {
    out.push_back(joined({Text("│", bs), blanks(pad_columns_), fit(line, content, Justify::Left),
                          blanks(pad_columns_), Text("│", bs)}));
  }
  for (int i = 0; i < pad_lines_; ++i) out.push_back(empty_line);
  out.push_back(joined({Text("╰", bs), repeat("─", inner, bs), Text("╯", bs)}));
  if (w > width)  // narrower than its border and padding: cut rather than overrun
    for (Text& line : out) line = truncate(line, std::max(width, 0));
  return out;
}

// ---------------------------------------------------------------------------------------
// Columns

Columns& Columns::add(std::shared_ptr<Renderable> item) {
  if (item) items_.push_back(std::move(item));
  return *this;
}

int Columns::natural_width() const {
  int cell = 0;
  for (const auto& item : items_) cell = std::max(cell, item->natural_width());
  int n = static_cast<int>(items_.size());
  return n == 0 ? 0 : n * cell + (n - 1);
}

std::vector<Text> Columns::render(int width) const {
  std::vector<Text> out;
  if (items_.empty()) return out;
  int cell = 0;
  for (const auto& item : items_) cell = std::max(cell, item->natural_width());
  cell = std::max(1, std::min(cell, width));
  size_t per_row = static_cast<size_t>(std::max(1, (width + 1) / (cell + 1)));
  for (size_t first = 0; first < items_.size(); first += per_row) {
    size_t last = std::min(items_.size(), first + per_row);
    std::vector<std::vector<Text>> rendered;
    size_t height = 0;
    for (size_t i = first; i < last; ++i) {
      rendered.push_back(items_[i]->render(cell));
      height = std::max(height, rendered.back().size());
    }
    for (size_t k = 0; k < height; ++k) {
      Text line;
      for (size_t i = 0; i < rendered.size(); ++i) {
        if (i > 0) line.append(" ");
        line.append(fit(k < rendered[i].size() ? rendered[i][k] : Text(), cell, Justify::Left));
      }
      out.push_back(std::move(line));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Console

Console::Console(std::FILE* stream) : stream_(stream) {
  width_ = terminal_width(stream);
  styled_ = ::isatty(::fileno(stream)) == 1 && std::getenv("NO_COLOR") == nullptr;
}

Console::Console(std::FILE* stream, int width, bool styled)
    : stream_(stream), width_(width), styled_(styled) {}

std::string Console::to_ansi(const Text& text) const {
  if (!styled_) return text.plain();
  std::string out;
  for (const Span& span : text.spans()) {
    std::string sgr = sgr_of(span.style);
    size_t start = 0;
    for (;;) {
      size_t nl = span.text.find('\n', start);
      std::string_view piece = std::string_view(span.text).substr(start, nl - start);
      if (!piece.empty()) {
        if (sgr.empty()) {
          out.append(piece);
        } else {
          out.append("\x1b[").append(sgr).append("m").append(piece).append("\x1b[0m");
        }
      }
      if (nl == std::string::npos) break;
      out += '\n';
      start = nl + 1;
    }
  }
  return out;
}

void Console::write(const Text& text) {
  std::string s = to_ansi(text);
  std::fwrite(s.data(), 1, s.size(), stream_);
  std::fflush(stream_);
}

void Console::print(const Text& text) {
  std::string s = to_ansi(text);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stream_);
  std::fflush(stream_);
}

void Console::print(const Renderable& item) {
  std::string s;
  for (const Text& line : item.render(width_)) s += to_ansi(line) + "\n";
  std::fwrite(s.data(), 1, s.size(), stream_);
  std::fflush(stream_);
}

Console& out() {
  static Console console(stdout);
  return console;
}

}  // namespace zelvo::console
