#include "base/console.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ostream>
#include <span>

#include <sys/ioctl.h>
#include <unistd.h>

#include <utf8proc.h>

#include "base/text.h"

namespace zelvo::console {

namespace {

// ---------------------------------------------------------------------------------------
// Code points and cells

// Printable ASCII, by far the most common text: one byte, one cell, nothing to replace.
bool printable_ascii(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c < 0x7F;
}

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

const Style NO_STYLE;

// A stretch of one line in one style: a part of a span between its line breaks, or a run
// of a Line. Neighbouring pieces differ in style.
struct Piece {
  std::string_view text;
  const Style* style;
};

// The smallest piece of text that is laid out as a unit: an extended grapheme cluster (a
// letter with its marks, an emoji sequence, a flag, a Hangul syllable of jamo) within one
// piece. It is kept as a place in its piece, never copied.
struct Glyph {
  size_t piece = 0;
  size_t begin = 0;
  size_t end = 0;
  int width = 0;
  bool blank = false;  // exactly " "
  bool opens = false;  // exactly " ", "," or "/": a line may break after it
};

class GlyphReader {
 public:
  void reset(const std::vector<Piece>* pieces) {
    pieces_ = pieces;
    piece_ = 0;
    at_ = 0;
  }
  bool next(Glyph& g) {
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

 private:
  const std::vector<Piece>* pieces_ = nullptr;
  size_t piece_ = 0;
  size_t at_ = 0;
};

// A line may break before a glyph after a blank, a comma or a slash (lists such as
// "{a,b,c}" and "a/b/c" are read as several words), and on either side of a wide (CJK) glyph.
bool break_between(const Glyph& prev, const Glyph& next) {
  return prev.opens || prev.width > 1 || next.width > 1;
}

// The styles of one layout: each combination of an outer and an inner style is kept once,
// and lines point at these.
class StyleCache {
 public:
  const Style& get(const Style& outer, const Style& inner) {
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

 private:
  // Each pair asked for, so that a pair asked for again is found without making its style.
  struct Known {
    Style outer, inner;
    const Style* style;
  };
  std::deque<Style> styles_;
  std::vector<Known> known_;
};

// The lines of a text (split at its line breaks), one at a time, as pieces of its spans.
// Each span's style is put under `outer`; without a cache the styles are the spans' own.
class LineScanner {
 public:
  LineScanner(const Text& text, const Style& outer, StyleCache* styles)
      : spans_(&text.spans()), outer_(&outer), styles_(styles) {}
  bool next(std::vector<Piece>& pieces) {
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

 private:
  const Spans* spans_;
  const Style* outer_;
  StyleCache* styles_;
  size_t span_ = 0;
  size_t at_ = 0;
  bool done_ = false;
};

// A text broken into lines of at most `width` cells, made one line at a time: at blanks
// where possible, between wide characters, and else inside a word. Blanks at a break are
// dropped; nothing else is. Only the glyphs of the line being made are held.
class Wrapper {
 public:
  explicit Wrapper(StyleCache& styles) : styles_(&styles) {}
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;

  void reset(const Text& text, const Style& outer, int width) {
    scanner_.emplace(text, outer, styles_);
    width_ = std::max(width, 1);
    active_ = false;
  }

  // The next line into `out` (cleared first) and its cells into `cells`; false when the
  // text has no more lines. Every text has at least one line.
  bool next(Line& out, int& cells) {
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

 private:
  // Whether the current line has a glyph k, reading it when needed.
  bool has(size_t k) {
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
  const Glyph& at(size_t k) const { return window_[k - base_]; }

  int emit(size_t from, size_t to, Line& out) const {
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

  StyleCache* styles_;
  std::optional<LineScanner> scanner_;
  std::vector<Piece> pieces_;
  GlyphReader reader_;
  std::vector<Glyph> window_;  // glyphs base_ .. base_ + size of the current line
  size_t base_ = 0;
  size_t start_ = 0;
  int width_ = 1;
  bool active_ = false;
  bool produced_ = false;
  bool exhausted_ = false;
};

// How wide a text is: its widest line, the widest piece that cannot be broken without
// cutting a word, and its widest glyph (the narrowest a column can be without cutting it).
struct Extent {
  int natural = 0;
  int word = 0;
  int glyph = 0;
};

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

// `pieces` is room for the pieces of a line, kept from call to call.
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

// Whether a text is one line of at most `width` cells; `cells` is its width then.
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

// A line cut to its first `width` cells.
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

// `content` (`cells` cells wide) put into `line` exactly `width` cells wide: filled with
// blanks, or cut when it is wider (a glyph wider than a squeezed column), so that a frame
// around it stays whole.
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

// ---------------------------------------------------------------------------------------
// Styles

// Every style word with its SGR parameter; the attributes come first, in SGR order.
constexpr std::pair<std::string_view, std::string_view> STYLE_WORDS[] = {
    {"bold", "1"},     {"dim", "2"},    {"italic", "3"},  {"underline", "4"},
    {"red", "31"},     {"green", "32"}, {"yellow", "33"}, {"blue", "34"},
    {"magenta", "35"}, {"cyan", "36"},  {"white", "37"},  {"gold1", "38;5;220"},
};
constexpr size_t ATTRIBUTES = 4;

// The place of a word in STYLE_WORDS, or -1.
int style_word(std::string_view w) {
  for (size_t k = 0; k < std::size(STYLE_WORDS); ++k)
    if (STYLE_WORDS[k].first == w) return static_cast<int>(k);
  return -1;
}

// The blank-separated words of `s`, one by one: false when there are no more.
bool next_word(std::string_view& s, std::string_view& word) {
  const size_t begin = s.find_first_not_of(' ');
  if (begin == std::string_view::npos) return false;
  const size_t end = std::min(s.find(' ', begin), s.size());
  word = s.substr(begin, end - begin);
  s.remove_prefix(end);
  return true;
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

namespace {

// Whether the terminal may show a character as it is: no control character but line feed
// and tab (printable()), and no invisible format character that would reorder or hide what
// follows it.
bool showable(const TextChar& c) {
  return c.kind == CharKind::plain || is_line_feed_or_tab(c);
}

// Whether some character of the text may not reach the terminal as it is. Printable ASCII
// needs no look.
bool needs_showing(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    if (printable_ascii(text[at])) {
      ++at;
      continue;
    }
    const TextChar c = read_text_char(text, at);
    if (!showable(c) || c.code == '\t') return true;
    at += c.bytes.size();
  }
  return false;
}

// Outside text made what the terminal may show, in place. A tab becomes one blank: the
// terminal would move it to its next tab stop, past the cells a table measured.
void make_showable(std::string& text) {
  if (!needs_showing(text)) return;
  text = rewrite_text(text, [](const TextChar& c, std::string& out) {
    if (c.kind == CharKind::c0 && c.code == '\t')
      out += ' ';
    else
      out += showable(c) ? c.bytes : REPLACEMENT_CHARACTER;
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Style

Style::Style(std::string_view names) {
  for (std::string_view w; next_word(names, w);)
    if (const int k = style_word(w); k >= 0) words_ += static_cast<char>(k);
}

std::optional<Style> Style::from_tag(std::string_view tag) {
  Style style;
  for (std::string_view w; next_word(tag, w);) {
    const int k = style_word(w);
    if (k < 0) return std::nullopt;
    style.words_ += static_cast<char>(k);
  }
  if (style.empty()) return std::nullopt;
  return style;
}

Style Style::operator+(const Style& inner) const {
  Style out = *this;
  out.words_ += inner.words_;
  return out;
}

std::string Style::name() const {
  std::string out;
  for (char k : words_) {
    if (!out.empty()) out += ' ';
    out.append(STYLE_WORDS[static_cast<size_t>(k)].first);
  }
  return out;
}

void Style::append_sgr(std::string& out) const {
  unsigned attributes = 0;
  int colour = -1;
  for (char c : words_) {
    const auto k = static_cast<size_t>(c);
    if (k < ATTRIBUTES)
      attributes |= 1u << k;
    else
      colour = static_cast<int>(k);
  }
  const size_t start = out.size();
  auto add = [&](size_t k) {
    if (out.size() > start) out += ';';
    out.append(STYLE_WORDS[k].second);
  };
  for (size_t k = 0; k < ATTRIBUTES; ++k)
    if (attributes & (1u << k)) add(k);
  if (colour >= 0) add(static_cast<size_t>(colour));
}

std::ostream& operator<<(std::ostream& os, const Style& style) {
  return os << style.name();
}

// ---------------------------------------------------------------------------------------
// Text

// The one span of a new text is made in place: a table of a million rows makes millions.
Text::Text(std::string plain, Style style) {
  if (plain.empty()) return;
  make_showable(plain);
  spans_.push_back(Span{std::move(plain), std::move(style)});
}

Text& Text::append(std::string text, const Style& style) {
  if (text.empty()) return *this;
  // Every piece of text reaches the terminal through here; values from outside must not
  // carry control characters or escape sequences to it.
  make_showable(text);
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

Text& Text::stylize(const Style& style) {
  for (Span& s : spans_) s.style = style + s.style;
  return *this;
}

std::string Text::plain() const {
  std::string out;
  for (const Span& s : spans_) out += s.text;
  return out;
}

int Text::cell_width() const {
  int widest = 0, line = 0;
  for (const Span& s : spans_) {
    std::string_view rest = s.text;
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      widest = std::max(widest, line + console::cell_width(rest.substr(0, nl)));
      line = 0;
    }
    line += console::cell_width(rest);
  }
  return std::max(widest, line);
}

bool Text::empty() const {
  return spans_.empty();
}

Text parse_markup(std::string_view m) {
  Text out;
  std::vector<Style> open;  // the full style in force at each level
  std::string pending;
  auto current = [&] { return open.empty() ? Style() : open.back(); };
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
        if (auto style = Style::from_tag(tag)) {
          flush();
          open.push_back(current() + *style);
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

// ---------------------------------------------------------------------------------------
// Console

Console::Console(std::FILE* stream) : stream_(stream) {
  width_ = terminal_width(stream);
  // A dumb terminal shows escape codes as text.
  const char* term = std::getenv("TERM");
  styled_ = ::isatty(::fileno(stream)) == 1 && std::getenv("NO_COLOR") == nullptr &&
            !(term && std::string_view(term) == "dumb");
}

Console::Console(std::FILE* stream, int width, bool styled)
    : stream_(stream), width_(width), styled_(styled) {}

// One piece of a line in its style: each stretch between line breaks wrapped in its own
// SGR sequence and reset, so that a style never carries past the end of a line.
void Console::append_ansi(std::string& out, std::string_view text, const Style& style) const {
  std::string sgr;
  style.append_sgr(sgr);
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    if (!piece.empty()) {
      if (sgr.empty())
        out.append(piece);
      else
        out.append("\x1b[").append(sgr).append("m").append(piece).append("\x1b[0m");
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
}

std::string Console::to_ansi(const Text& text) const {
  if (!styled_) return text.plain();
  std::string out;
  for (const Span& span : text.spans()) append_ansi(out, span.text, span.style);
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
  // Lines go out in blocks as they are made, so a long table never sits in memory whole.
  constexpr size_t BLOCK = 64 * 1024;
  std::string s;
  auto flush = [&] {
    std::fwrite(s.data(), 1, s.size(), stream_);
    s.clear();
  };
  auto put = [&](const Line& line) {
    if (!styled_ || !line.styled()) {
      s += line.bytes();
    } else {
      size_t from = 0;
      for (const Line::Run& r : line.runs()) {
        append_ansi(s, std::string_view(line.bytes()).substr(from, r.end - from), *r.style);
        from = r.end;
      }
    }
    s += '\n';
    if (s.size() >= BLOCK) flush();
  };
  try {
    item.render(width_, LineSink(put, styled_));
  } catch (...) {
    flush();  // the lines made before a row failed are shown
    throw;
  }
  flush();
  std::fflush(stream_);
}

Console& out() {
  static Console console(stdout);
  return console;
}

}  // namespace zelvo::console
