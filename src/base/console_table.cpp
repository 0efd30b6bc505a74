// Tables: columns measured over every row, narrowed to the width, rows drawn one by one.
#include "base/console.h"

#include <algorithm>
#include <deque>
#include <span>

#include "base/console_wrap.h"

namespace zelvo::console {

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
Table& Table::header_style(Style style) {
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
Table& Table::border_style(Style style) {
  border_style_ = std::move(style);
  return *this;
}
Table& Table::add_column(Column c) {
  columns_.push_back(std::move(c));
  return *this;
}
Table& Table::add_column(std::string header, Style style) {
  Column c;
  c.header = std::move(header);
  c.style = std::move(style);
  return add_column(std::move(c));
}
Table& Table::add_row(std::vector<Text> cells) {
  if (blocks_.empty() || blocks_.back().make) blocks_.emplace_back();
  blocks_.back().kept.push_back(std::move(cells));
  return *this;
}
Table& Table::add_rows(size_t count, RowMaker make) {
  if (count > 0 && make) blocks_.push_back(Block{{}, count, std::move(make)});
  return *this;
}
size_t Table::row_count() const {
  size_t n = 0;
  for (const Block& b : blocks_) n += b.make ? b.made : b.kept.size();
  return n;
}
void Table::for_rows(const RowVisit& visit) const {
  size_t i = 0;
  for (const Block& b : blocks_) {
    if (b.make)
      for (size_t k = 0; k < b.made; ++k) visit(i++, b.make(k));
    else
      for (const std::vector<Text>& row : b.kept) visit(i++, row);
  }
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

// What the layout needs to know of a table's columns, found in one pass over its cells:
// the content widths when nothing constrains them, and how far each can shrink without
// cutting a word, and without cutting a glyph.
struct ColumnExtents {
  std::vector<int> natural, word_floor, glyph_floor;
  std::vector<int> longest_word;  // the word floor without the minimum width
  std::vector<int> whole;         // the widest cell whole, with the header cut at words
};

int total_width(const std::vector<int>& widths, const Layout& lay) {
  int total = 2 * lay.edge;
  for (int x : widths) total += x + 2 * PAD;
  if (!widths.empty()) total += lay.sep * static_cast<int>(widths.size() - 1);
  return total;
}

using RowVisit = std::function<void(size_t, const std::vector<Text>&)>;
using EveryRow = std::function<void(const RowVisit& visit)>;

// The extents of a table's columns, gathered row by row.
class Measuring {
 public:
  Measuring(const std::vector<Column>& columns, bool header)
      : columns_(columns),
        x_{std::vector<int>(columns.size(), 0),
           std::vector<int>(columns.size(), 1),
           std::vector<int>(columns.size(), 1),
           {},
           {}} {
    for (size_t c = 0; c < columns.size(); ++c) {
      if (!header) continue;
      if (!columns[c].width) x_.natural[c] = cell_width(columns[c].header);
      take(c, Text(columns[c].header), false);
    }
    x_.whole = x_.word_floor;  // the headers' longest words so far
  }

  void row(const std::vector<Text>& row) {
    for (size_t c = 0; c < columns_.size() && c < row.size(); ++c)
      x_.whole[c] = std::max(x_.whole[c], take(c, row[c], !columns_[c].width));
  }

  ColumnExtents done() {
    x_.longest_word = x_.word_floor;
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (columns_[c].width)
        x_.natural[c] = std::max(*columns_[c].width, 0);
      else if (columns_[c].min_width)
        x_.natural[c] = std::max(x_.natural[c], *columns_[c].min_width);
      x_.word_floor[c] = std::max(x_.word_floor[c], columns_[c].min_width.value_or(1));
    }
    return x_;
  }

 private:
  int take(size_t c, const Text& t, bool counts) {
    Extent e = measure(t, pieces_);
    if (counts) x_.natural[c] = std::max(x_.natural[c], e.natural);
    x_.word_floor[c] = std::max(x_.word_floor[c], e.word);
    x_.glyph_floor[c] = std::max(x_.glyph_floor[c], e.glyph);
    return e.natural;
  }

  const std::vector<Column>& columns_;
  ColumnExtents x_;
  std::vector<Piece> pieces_;
};

ColumnExtents measure_columns(const std::vector<Column>& columns, bool header, const EveryRow& rows) {
  Measuring all(columns, header);
  rows([&](size_t, const std::vector<Text>& row) { all.row(row); });
  return all.done();
}

}  // namespace

int Table::natural_width() const {
  auto rows = [this](const RowVisit& visit) { for_rows(visit); };
  return total_width(measure_columns(columns_, show_header_, rows).natural, layout_of(box_));
}

namespace {

// Narrows the columns of a table `total` cells wide towards `width`, one cell at a time
// from the widest, in steps that give up ever more: the flexible columns down to their
// longest word (and minimum width), then the fixed ones too; then every column down to
// its widest glyph, cutting words; at last to one cell. Where columns are kept whole,
// they first give what their headers can give with their cells whole; then text columns
// take the remaining steps (their minimum width goes first), then words, then numbers. A
// column far wider than the others gives up the difference in one go. Returns the new total.
int shrink_columns(std::vector<int>& w, int total, int width, const ColumnExtents& x,
                   const std::vector<Column>& columns) {
  enum Floor { WORD, WHOLE, LONGEST_WORD, GLYPH, ONE };
  enum Kinds { TEXT = 1, WORDS = 2, NUMBERS = 4 };  // which kinds of column take a step
  struct Step {
    int kinds;
    Floor floor;
    bool flexible_only = false;
  };
  static const Step plain[] = {{TEXT, WORD, true}, {TEXT, WORD}, {TEXT, GLYPH}, {TEXT, ONE}};
  static const Step kept[] = {{TEXT, WORD, true},   {TEXT, WORD},     {WORDS | NUMBERS, WHOLE},
                              {TEXT, LONGEST_WORD}, {TEXT, GLYPH},    {TEXT, ONE},
                              {WORDS, WORD},        {WORDS, GLYPH},   {WORDS, ONE},
                              {NUMBERS, WORD},      {NUMBERS, GLYPH}, {NUMBERS, ONE}};
  bool any_kept = false;
  for (const Column& c : columns) any_kept = any_kept || c.keep != Keep::Text;
  for (const Step& step : any_kept ? std::span<const Step>(kept) : std::span<const Step>(plain)) {
    auto floor_of = [&](size_t c) {
      switch (step.floor) {
        case WORD:
          return x.word_floor[c];
        case WHOLE:
          return x.whole[c];
        case LONGEST_WORD:
          return x.longest_word[c];
        case GLYPH:
          return x.glyph_floor[c];
        case ONE:
          break;
      }
      return 1;
    };
    auto takes_part = [&](size_t c) {
      const bool rigid = columns[c].width || columns[c].no_wrap;
      return (step.kinds & (1 << static_cast<int>(columns[c].keep))) != 0 && !(step.flexible_only && rigid) &&
             w[c] > floor_of(c);
    };
    while (total > width) {
      int best = -1, second = 0;
      for (size_t c = 0; c < w.size(); ++c) {
        if (!takes_part(c)) continue;
        if (best < 0 || w[c] > w[static_cast<size_t>(best)]) {
          if (best >= 0) second = std::max(second, w[static_cast<size_t>(best)]);
          best = static_cast<int>(c);
        } else {
          second = std::max(second, w[c]);
        }
      }
      if (best < 0) break;
      const auto b = static_cast<size_t>(best);
      const int give = std::max(1, std::min({w[b] - second, w[b] - floor_of(b), total - width}));
      w[b] -= give;
      total -= give;
    }
  }
  return total;
}

// The lines of a table whose column widths are settled, handed out as they are made.
class TableDrawing {
 public:
  TableDrawing(const std::vector<Column>& columns, const std::vector<int>& widths, int total, int width,
               const Layout& lay, const Style& border, const LineSink& sink)
      : columns_(columns),
        w_(widths),
        total_(total),
        width_(width),
        lay_(lay),
        bs_(border.empty() ? NO_STYLE : border),  // one unstyled run for bars and blanks
        sink_(sink),
        line_(sink.styled()),
        content_(std::max<size_t>(columns.size(), 1), Line(sink.styled())),
        cells_(content_.size(), 0),
        live_(columns.size()),
        direct_(columns.size()),
        outer_(columns.size()) {
    for (size_t c = 0; c < content_.size(); ++c) wrappers_.emplace_back(styles_);
  }

  void title(const Text& title) {
    wrappers_[0].reset(title, NO_STYLE, std::max(total_, 1));
    while (wrappers_[0].next(content_[0], cells_[0])) {
      line_.clear();
      put_fitted(line_, content_[0], cells_[0], total_, Justify::Center);
      emit();
    }
  }

  // A rule is the same line each time it is drawn: it is made once.
  void rule(const Rule& r) {
    for (const auto& [kind, made] : rules_) {
      if (kind == &r) {
        sink_(made);
        return;
      }
    }
    line_.clear();
    line_.append(r.left, bs_);
    for (size_t c = 0; c < columns_.size(); ++c) {
      line_.repeat(r.fill, w_[c] + 2 * PAD, bs_);
      line_.append(c + 1 < columns_.size() ? r.cross : r.right, bs_);
    }
    emit();
    rules_.emplace_back(&r, line_);
  }

  // One table row: every cell wrapped to its column, the row as tall as its tallest cell.
  // Cells take `style` when given (the header), else their column's.
  void row(const std::vector<Text>& row, const Bars* bars, const Style* style) {
    const size_t n = columns_.size();
    bool any_direct = false;
    for (size_t c = 0; c < n; ++c) {
      const Text& cell = c < row.size() ? row[c] : no_cell_;
      const Style& outer = style ? *style : columns_[c].style;
      // Most cells fit their column on one line: they go straight into the row's first
      // line, without looking for places to break them.
      direct_[c] = one_line(cell, w_[c], cells_[c]) ? &cell : nullptr;
      outer_[c] = &outer;
      live_[c] = !direct_[c];
      if (direct_[c])
        any_direct = true;
      else
        wrappers_[c].reset(cell, outer, w_[c]);
    }
    for (bool first = true;; first = false) {
      bool any = first && any_direct;
      for (size_t c = 0; c < n; ++c) {
        if (live_[c] && wrappers_[c].next(content_[c], cells_[c])) {
          any = true;
        } else if (!(first && direct_[c])) {  // a direct cell is drawn on the first line
          live_[c] = false;
          content_[c].clear();
          cells_[c] = 0;
        }
      }
      if (!any) return;
      line_.clear();
      if (lay_.edge) line_.append(bars ? bars->left : " ", bs_);
      for (size_t c = 0; c < n; ++c) {
        line_.repeat(" ", PAD, NO_STYLE);
        if (first && direct_[c])
          put_direct(c);
        else
          put_fitted(line_, content_[c], cells_[c], w_[c], columns_[c].justify);
        line_.repeat(" ", PAD, NO_STYLE);
        if (c + 1 < n && lay_.sep) line_.append(bars ? bars->sep : " ", bs_);
      }
      if (lay_.edge) line_.append(bars ? bars->right : " ", bs_);
      emit();
    }
  }

 private:
  // A cell that fits its column, justified in it as put_fitted() would.
  void put_direct(size_t c) {
    const int extra = w_[c] - cells_[c];
    const Justify justify = columns_[c].justify;
    const int left = justify == Justify::Left ? 0 : justify == Justify::Right ? extra : extra / 2;
    line_.repeat(" ", left, NO_STYLE);
    for (const Span& s : direct_[c]->spans())
      line_.append(s.text, line_.styled() ? styles_.get(*outer_[c], s.style) : NO_STYLE);
    line_.repeat(" ", extra - left, NO_STYLE);
  }

  // More columns than the width holds even at one cell each: the lines are cut rather
  // than run past the edge of the terminal.
  void emit() {
    if (total_ > width_ && !columns_.empty()) truncate(line_, std::max(width_, 0));
    sink_(line_);
  }

  const std::vector<Column>& columns_;
  const std::vector<int>& w_;
  const int total_, width_;
  const Layout lay_;
  const Style& bs_;
  const LineSink& sink_;
  const Text no_cell_;
  Line line_;
  StyleCache styles_;
  std::deque<Wrapper> wrappers_;  // one per column, kept from row to row
  std::vector<Line> content_;
  std::vector<int> cells_;
  std::vector<char> live_;           // the cell's wrapper has lines left
  std::vector<const Text*> direct_;  // the cell when it goes straight into the line
  std::vector<const Style*> outer_;  // the style around the cell's own
  std::vector<std::pair<const Rule*, Line>> rules_;
};

}  // namespace

void Table::render(int width, const LineSink& sink) const {
  const Layout lay = layout_of(box_);
  auto rows = [this](const RowVisit& visit) { for_rows(visit); };
  ColumnExtents x = measure_columns(columns_, show_header_, rows);
  std::vector<int>& w = x.natural;
  int total = total_width(w, lay);
  if (total > width) {
    total = shrink_columns(w, total, width, x, columns_);
  } else if (expand_ && total < width) {
    std::vector<size_t> flexible;
    for (size_t c = 0; c < columns_.size(); ++c)
      if (!columns_[c].width) flexible.push_back(c);
    for (size_t k = 0; total < width && !flexible.empty(); ++k, ++total) ++w[flexible[k % flexible.size()]];
  }

  TableDrawing draw(columns_, w, total, width, lay, border_style_, sink);
  if (title_) draw.title(*title_);
  if (columns_.empty()) return;
  const BoxChars* bx = lay.chars;
  if (bx) draw.rule(bx->top);
  if (show_header_) {
    std::vector<Text> headers;
    for (const Column& c : columns_) headers.emplace_back(c.header);
    draw.row(headers, bx ? &bx->head : nullptr, &header_style_);
    if (bx) draw.rule(bx->head_rule);
  }
  for_rows([&](size_t i, const std::vector<Text>& row) {
    if (i > 0 && show_lines_ && bx) draw.rule(bx->row_rule);
    draw.row(row, bx ? &bx->body : nullptr, nullptr);
  });
  if (bx) draw.rule(bx->bottom);
}

}  // namespace zelvo::console
