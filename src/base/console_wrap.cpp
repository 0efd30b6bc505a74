// Cells of text, glyphs, wrapping, cutting and fitting, and the laid-out Line.
#include "base/console_wrap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

#include <utf8proc.h>

#include "base/text.h"

namespace zelvo::console {

namespace {

// ---------------------------------------------------------------------------------------
// Code points and cells

int look_up_cells(char32_t cp) {
  if (cp == 0xFE0F || cp == 0xFE0E || cp == 0x200D) return 0;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME) return 0;
  if (cat == UTF8PROC_CATEGORY_MC) return 1;  // a spacing mark takes its cell
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
}

// What the layout needs of a code point: its own cells and its class for the grapheme
// cluster rules.
struct CodeInfo {
  int cells;
  int bound;  // utf8proc's boundclass
};

CodeInfo look_up(char32_t cp) {
  return {look_up_cells(cp),
          static_cast<int>(utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass)};
}

// The same, for the Basic Multilingual Plane (CJK among it) looked up once and remembered;
// two threads printing at once may both look one up.
CodeInfo code_info(char32_t cp) {
  if (cp > 0xFFFF) return look_up(cp);
  static std::array<std::atomic<unsigned char>, 0x10000> known{};  // 1 + cells + 4 * bound; 0: not yet
  std::atomic<unsigned char>& k = known[cp];
  const unsigned packed = k.load(std::memory_order_relaxed);
  if (packed != 0) return {static_cast<int>(packed & 3u) - 1, static_cast<int>(packed >> 2)};
  const CodeInfo info = look_up(cp);
  k.store(static_cast<unsigned char>(1 + info.cells + 4 * info.bound), std::memory_order_relaxed);
  return info;
}

bool is_emoji_modifier(char32_t cp) {
  return cp >= 0x1F3FB && cp <= 0x1F3FF;
}

bool is_keycap_base(char32_t cp) {
  return cp == '#' || cp == '*' || (cp >= '0' && cp <= '9');
}

// The cells of one extended grapheme cluster, as terminals that follow Unicode's emoji
// presentation draw it: an emoji with VS16, a ZWJ sequence, a modifier sequence, a flag
// and a keycap take two; an emoji with VS15 one; otherwise the first code point's cells
// and those of the spacing marks after it (a conjoining vowel or final jamo adds nothing
// to its syllable).
class ClusterCells {
 public:
  ClusterCells(char32_t first, CodeInfo info) : first_(first), info_(info), cells_(info.cells) {}
  void add(char32_t cp, CodeInfo info) {
    if (cp == 0xFE0F)
      vs16_ = true;
    else if (cp == 0xFE0E)
      vs15_ = true;
    else if (cp == 0x200D)
      zwj_ = true;
    else if (is_emoji_modifier(cp))
      modifier_ = true;
    else if (info.bound == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR)
      flag_ = true;
    else if (info.bound != UTF8PROC_BOUNDCLASS_V && info.bound != UTF8PROC_BOUNDCLASS_T)
      cells_ += info.cells;
  }
  int cells() const {
    const bool emoji = info_.bound == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC || is_emoji_modifier(first_);
    if (emoji && (vs16_ || zwj_ || modifier_)) return 2;
    if (is_keycap_base(first_) && vs16_) return 2;
    if (emoji && vs15_) return 1;
    if (flag_ && info_.bound == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR) return 2;
    return cells_;
  }

 private:
  char32_t first_;
  CodeInfo info_;
  int cells_;
  bool vs16_ = false, vs15_ = false, zwj_ = false, modifier_ = false, flag_ = false;
};

// One extended grapheme cluster at s[i]: its bytes (an invalid byte is one of its own) and
// its cells. Wrapping and cutting never split one.
std::pair<size_t, int> next_cluster(std::string_view s, size_t i) {
  if (printable_ascii(s[i]) && (i + 1 == s.size() || printable_ascii(s[i + 1]))) return {1, 1};
  const auto [first, n] = decode_utf8(s, i);
  if (n == 0) return {1, 1};  // an undecodable byte still takes a cell
  CodeInfo prev_info = code_info(first);
  ClusterCells cells(first, prev_info);
  char32_t prev = first;
  size_t end = i + n;
  utf8proc_int32_t state = 0;
  while (end < s.size()) {
    // Most text breaks before every code point: printable ASCII and other plain letters
    // follow anything but a prepended mark as a cluster of their own.
    if (printable_ascii(s[end]) && prev_info.bound != UTF8PROC_BOUNDCLASS_PREPEND) break;
    const auto [next, m] = decode_utf8(s, end);
    if (m == 0) break;
    const CodeInfo info = code_info(next);
    if (info.bound == UTF8PROC_BOUNDCLASS_OTHER && prev_info.bound != UTF8PROC_BOUNDCLASS_PREPEND) break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(next), &state))
      break;
    cells.add(next, info);
    prev = next;
    prev_info = info;
    end += m;
  }
  return {end - i, cells.cells()};
}

// A line may break before a glyph after a blank, a comma or a slash (lists such as
// "{a,b,c}" and "a/b/c" are read as several words), and on either side of a wide (CJK) glyph.
bool break_between(const Glyph& prev, const Glyph& next) {
  return prev.opens || prev.width > 1 || next.width > 1;
}

// Whether every byte is printable ASCII: one cell a byte, no line break, and nothing that
// joins a glyph, so that widths and break points are read off the bytes.
bool plain_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), printable_ascii);
}

bool plain_ascii_text(const Text& text) {
  return std::all_of(text.spans().begin(), text.spans().end(),
                     [](const Span& s) { return plain_ascii(s.text); });
}

// measure() for a text of printable ASCII only, where every glyph is one byte and one cell.
Extent measure_ascii(const Text& text) {
  Extent e;
  int run = 0;
  bool after_break = false;
  for (const Span& span : text.spans()) {
    for (char c : span.text) {
      if (after_break) run = 0;
      if (c != ' ') run += 1;
      e.word = std::max(e.word, run);
      after_break = c == ' ' || c == ',' || c == '/';
    }
    e.natural += static_cast<int>(span.text.size());
  }
  e.glyph = e.natural > 0 ? 1 : 0;
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Glyphs, and text broken into lines

bool GlyphReader::next(Glyph& g) {
  while (piece_ < pieces_->size() && at_ >= (*pieces_)[piece_].text.size()) {
    ++piece_;
    at_ = 0;
  }
  if (piece_ == pieces_->size()) return false;
  std::string_view s = (*pieces_)[piece_].text;
  const auto [n, width] = next_cluster(s, at_);
  const size_t end = at_ + n;
  const bool single = n == 1;
  g = Glyph{piece_,
            at_,
            end,
            width,
            single && s[at_] == ' ',
            single && (s[at_] == ' ' || s[at_] == ',' || s[at_] == '/')};
  at_ = end;
  return true;
}

const Style& StyleCache::get(const Style& outer, const Style& inner) {
  for (const Known& k : known_)
    if (k.inner == inner && k.outer == outer) return *k.style;
  Style style = outer + inner;
  // No style at all is NO_STYLE itself, so that a line's unstyled runs join by address.
  const Style* found = &NO_STYLE;
  if (!style.empty()) {
    auto it = std::find(styles_.begin(), styles_.end(), style);
    found = it != styles_.end() ? &*it : &styles_.emplace_back(std::move(style));
  }
  known_.push_back(Known{outer, inner, found});
  return *found;
}

bool LineScanner::next(std::vector<Piece>& pieces) {
  if (done_) return false;
  pieces.clear();
  while (span_ < spans_->size()) {
    const Span& span = (*spans_)[span_];
    const size_t nl = span.text.find('\n', at_);
    const size_t end = nl == std::string::npos ? span.text.size() : nl;
    if (end > at_) {
      const Style& style = styles_ ? styles_->get(*outer_, span.style) : span.style;
      pieces.push_back(Piece{std::string_view(span.text).substr(at_, end - at_), &style});
    }
    if (nl != std::string::npos) {
      at_ = nl + 1;
      return true;
    }
    ++span_;
    at_ = 0;
  }
  done_ = true;
  return true;
}

void Wrapper::reset(const Text& text, const Style& outer, int width) {
  scanner_.emplace(text, outer, styles_);
  width_ = std::max(width, 1);
  active_ = false;
}

bool Wrapper::next(Line& out, int& cells) {
  out.clear();
  cells = 0;
  for (;;) {
    if (!active_) {
      if (!scanner_->next(pieces_)) return false;
      reader_.reset(&pieces_);
      window_.clear();
      base_ = start_ = 0;
      exhausted_ = false;
      produced_ = false;
      active_ = true;
    }
    if (!has(start_)) {
      active_ = false;
      if (produced_) continue;
      return true;  // an empty line stays one empty line
    }
    size_t i = start_;
    int used = 0;
    while (has(i) && used + at(i).width <= width_) used += at(i++).width;
    produced_ = true;
    if (!has(i)) {
      cells = emit(start_, i, out);
      start_ = i;
      return true;
    }
    if (i == start_) ++i;  // a glyph wider than the line still goes somewhere
    size_t cut = i;
    if (has(i) && !at(i).blank) {
      for (size_t b = i; b > start_; --b) {
        if (break_between(at(b - 1), at(b))) {
          cut = b;
          break;
        }
      }
    }
    size_t end = cut;
    while (end > start_ && at(end - 1).blank) --end;
    if (end == start_) end = cut;  // a line of blanks only
    cells = emit(start_, end, out);
    start_ = cut;
    while (has(start_) && at(start_).blank) ++start_;
    if (start_ - base_ >= 256) {
      window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(start_ - base_));
      base_ = start_;
    }
    return true;
  }
}

// Whether the current line has a glyph k, reading it when needed.
bool Wrapper::has(size_t k) {
  while (k >= base_ + window_.size()) {
    Glyph g;
    if (exhausted_ || !reader_.next(g)) {
      exhausted_ = true;
      return false;
    }
    window_.push_back(g);
  }
  return true;
}

int Wrapper::emit(size_t from, size_t to, Line& out) const {
  int cells = 0;
  for (size_t k = from; k < to; ++k) {
    const Glyph& first = at(k);
    size_t end = first.end;
    cells += first.width;
    while (k + 1 < to && at(k + 1).piece == first.piece) {
      ++k;
      end = at(k).end;
      cells += at(k).width;
    }
    const Piece& p = pieces_[first.piece];
    out.append(p.text.substr(first.begin, end - first.begin), *p.style);
  }
  return cells;
}

// ---------------------------------------------------------------------------------------
// Measuring, cutting and fitting

Extent measure(const Text& text, std::vector<Piece>& pieces) {
  if (plain_ascii_text(text)) return measure_ascii(text);
  Extent e;
  LineScanner lines(text, NO_STYLE, nullptr);
  GlyphReader reader;
  while (lines.next(pieces)) {
    reader.reset(&pieces);
    Glyph g, prev;
    bool first = true;
    int line = 0, run = 0;
    while (reader.next(g)) {
      line += g.width;
      if (!first && break_between(prev, g)) run = 0;
      if (!g.blank) run += g.width;
      e.word = std::max(e.word, run);
      e.glyph = std::max(e.glyph, g.width);
      prev = g;
      first = false;
    }
    e.natural = std::max(e.natural, line);
  }
  return e;
}

bool one_line(const Text& text, int width, int& cells) {
  int used = 0;
  for (const Span& s : text.spans()) {
    if (plain_ascii(s.text)) {
      used += static_cast<int>(s.text.size());
    } else {
      if (s.text.find('\n') != std::string::npos) return false;
      used += cell_width(s.text);
    }
    if (used > width) return false;
  }
  cells = used;
  return true;
}

void truncate(Line& line, int width) {
  std::vector<Piece> pieces;
  size_t from = 0;
  for (const Line::Run& r : line.runs()) {
    pieces.push_back(Piece{std::string_view(line.bytes()).substr(from, r.end - from), r.style});
    from = r.end;
  }
  if (!line.styled() && !line.bytes().empty()) pieces.push_back(Piece{line.bytes(), &NO_STYLE});
  GlyphReader reader;
  reader.reset(&pieces);
  Glyph g;
  int used = 0;
  bool kept = false;
  size_t keep_piece = 0, keep_end = 0;  // the kept bytes end in piece keep_piece at keep_end
  while (reader.next(g) && used + g.width <= width) {
    used += g.width;
    kept = true;
    keep_piece = g.piece;
    keep_end = g.end;
  }
  if (!kept) {
    line.clear();
    return;
  }
  Line cut(line.styled());
  for (size_t p = 0; p < keep_piece; ++p) cut.append(pieces[p].text, *pieces[p].style);
  cut.append(pieces[keep_piece].text.substr(0, keep_end), *pieces[keep_piece].style);
  line = std::move(cut);
}

void put_fitted(Line& line, Line& content, int cells, int width, Justify justify) {
  if (cells > width) {
    truncate(content, width);
    cells = cell_width(content.bytes());
  }
  const int extra = width - cells;
  if (extra <= 0) {
    line.append(content);
    return;
  }
  const int left = justify == Justify::Left ? 0 : justify == Justify::Right ? extra : extra / 2;
  line.repeat(" ", left, NO_STYLE);
  line.append(content);
  line.repeat(" ", extra - left, NO_STYLE);
}

int cell_width(std::string_view text) {
  int w = 0;
  for (size_t i = 0; i < text.size();) {
    auto [n, cells] = next_cluster(text, i);
    i += n;
    w += cells;
  }
  return w;
}

std::vector<Text> wrap(const Text& text, int width) {
  std::vector<Text> out;
  StyleCache styles;
  Wrapper wrapper(styles);
  wrapper.reset(text, NO_STYLE, width);
  Line line;
  int cells = 0;
  while (wrapper.next(line, cells)) out.push_back(line.text());
  return out;
}

// ---------------------------------------------------------------------------------------
// Lines

void Line::append(std::string_view text, const Style& style) {
  if (text.empty()) return;
  bytes_.append(text);
  close_run(style);
}

// The bytes added last belong to `style`: they join the last run when it has that style.
// An unstyled line keeps no runs.
void Line::close_run(const Style& style) {
  if (!styled_) return;
  if (!runs_.empty() && (runs_.back().style == &style || *runs_.back().style == style))
    runs_.back().end = bytes_.size();
  else
    runs_.push_back(Run{bytes_.size(), &style});
}

void Line::append(const Line& other) {
  if (!styled_ || !other.styled_) {
    append(other.bytes_, NO_STYLE);
    return;
  }
  size_t from = 0;
  for (const Run& r : other.runs_) {
    append(std::string_view(other.bytes_).substr(from, r.end - from), *r.style);
    from = r.end;
  }
}

void Line::append(const Text& text) {
  for (const Span& s : text.spans()) append(s.text, s.style);
}

void Line::repeat(std::string_view piece, int n, const Style& style) {
  if (n <= 0 || piece.empty()) return;
  if (piece.size() == 1)
    bytes_.append(static_cast<size_t>(n), piece[0]);
  else
    for (int i = 0; i < n; ++i) bytes_.append(piece);
  close_run(style);
}

void Line::clear() {
  bytes_.clear();
  runs_.clear();
}

Text Line::text() const {
  Text out;
  if (!styled_) return out.append(bytes_);
  size_t from = 0;
  for (const Run& r : runs_) {
    out.append(bytes_.substr(from, r.end - from), *r.style);
    from = r.end;
  }
  return out;
}

std::vector<Text> Renderable::render(int width) const {
  std::vector<Text> out;
  render(width, [&](const Line& line) { out.push_back(line.text()); });
  return out;
}

}  // namespace zelvo::console
