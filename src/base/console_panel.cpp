// Panels (a framed text with a title) and Columns (renderables side by side).
#include "base/console.h"

#include <algorithm>
#include <string>

#include "base/console_wrap.h"

namespace zelvo::console {

namespace {

Text truncate(const Text& text, int width) {
  Line line;
  line.append(text);
  truncate(line, width);
  return line.text();
}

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

Text repeat(std::string_view piece, int n, const Style& style) {
  std::string s;
  for (int i = 0; i < n; ++i) s.append(piece);
  return Text(s, style);
}

Text joined(std::initializer_list<Text> parts) {
  Text out;
  for (const Text& p : parts) out.append(p);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Panel

Panel::Panel(Text body) : body_(std::move(body)) {}

Panel& Panel::title(Text t) {
  title_ = std::move(t);
  return *this;
}
Panel& Panel::border_style(Style style) {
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

void Panel::render(int width, const LineSink& sink) const {
  int w = width_ ? std::min(*width_, width) : expand_ ? width : std::min(natural_width(), width);
  w = std::max(w, 2 * pad_columns_ + 3);
  const int inner = w - 2;
  const int content = inner - 2 * pad_columns_;
  const Style& bs = border_style_;
  Line line;
  // Narrower than its border and padding: cut rather than overrun.
  auto emit = [&] {
    if (w > width) truncate(line, std::max(width, 0));
    sink(line);
  };

  line.clear();
  Text top;  // the line points at its styles until it has been handed over
  if (title_ && w > 4) {
    // The title, a blank either side, centred in the top border.
    Text t;
    for (const Text& part : split_lines(*title_)) {
      if (!t.empty()) t.append(" ");
      t.append(part);
    }
    t.stylize(bs);
    t = truncate(joined({Text(" "), t, Text(" ")}), w - 4);
    int excess = w - 4 - t.cell_width();
    int left = excess / 2;
    top = joined({Text("╭─", bs), repeat("─", left, bs), t, repeat("─", excess - left, bs), Text("─╮", bs)});
    line.append(top);
  } else {
    line.append("╭", bs);
    line.repeat("─", inner, bs);
    line.append("╮", bs);
  }
  emit();
  auto empty_line = [&] {
    line.clear();
    line.append("│", bs);
    line.repeat(" ", inner, NO_STYLE);
    line.append("│", bs);
    emit();
  };
  for (int i = 0; i < pad_lines_; ++i) empty_line();
  StyleCache styles;
  Wrapper wrapper(styles);
  wrapper.reset(body_, NO_STYLE, content);
  Line body_line;
  int cells = 0;
  while (wrapper.next(body_line, cells)) {
    line.clear();
    line.append("│", bs);
    line.repeat(" ", pad_columns_, NO_STYLE);
    put_fitted(line, body_line, cells, content, Justify::Left);
    line.repeat(" ", pad_columns_, NO_STYLE);
    line.append("│", bs);
    emit();
  }
  for (int i = 0; i < pad_lines_; ++i) empty_line();
  line.clear();
  line.append("╰", bs);
  line.repeat("─", inner, bs);
  line.append("╯", bs);
  emit();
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

namespace {

// The lines of one item of a row of Columns, kept until the row is drawn: their bytes in
// one string and each run's end and style, so a long panel costs little more than its text.
struct KeptLines {
  struct Run {
    size_t end;
    const Style* style;
  };
  std::string bytes;
  std::vector<Run> runs;
  std::vector<size_t> ends;  // for each line, one past its last run
};

}  // namespace

void Columns::render(int width, const LineSink& sink) const {
  if (items_.empty()) return;
  int cell = 0;
  for (const auto& item : items_) cell = std::max(cell, item->natural_width());
  cell = std::max(1, std::min(cell, width));
  size_t per_row = static_cast<size_t>(std::max(1, (width + 1) / (cell + 1)));
  StyleCache styles;  // the items' styles outlive the items' own layout
  Line line, content;
  for (size_t first = 0; first < items_.size(); first += per_row) {
    size_t last = std::min(items_.size(), first + per_row);
    std::vector<KeptLines> rendered(last - first);
    size_t height = 0;
    for (size_t i = first; i < last; ++i) {
      KeptLines& kept = rendered[i - first];
      items_[i]->render(cell, [&](const Line& l) {
        size_t from = 0;
        for (const Line::Run& r : l.runs()) {
          kept.bytes.append(l.bytes(), from, r.end - from);
          kept.runs.push_back({kept.bytes.size(), &styles.get(NO_STYLE, *r.style)});
          from = r.end;
        }
        kept.ends.push_back(kept.runs.size());
      });
      height = std::max(height, kept.ends.size());
    }
    for (size_t k = 0; k < height; ++k) {
      line.clear();
      for (size_t i = 0; i < rendered.size(); ++i) {
        if (i > 0) line.append(" ", NO_STYLE);
        const KeptLines& kept = rendered[i];
        content.clear();
        if (k < kept.ends.size()) {
          for (size_t r = k == 0 ? 0 : kept.ends[k - 1]; r < kept.ends[k]; ++r) {
            const size_t from = r == 0 ? 0 : kept.runs[r - 1].end;
            content.append(std::string_view(kept.bytes).substr(from, kept.runs[r].end - from),
                           *kept.runs[r].style);
          }
        }
        put_fitted(line, content, cell_width(content.bytes()), cell, Justify::Left);
      }
      sink(line);
    }
  }
}

}  // namespace zelvo::console
