// Measuring, wrapping and cutting styled text: what the console's tables, panels and
// columns share to lay text out in cells. Only the console's own files include this;
// callers include base/console.h.
#pragma once

#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "base/console.h"

namespace zelvo::console {

// Printable ASCII, by far the most common text: one byte, one cell, nothing to replace.
inline bool printable_ascii(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c < 0x7F;
}

// No style at all. Lines point at this one, so that their unstyled runs join by address.
inline const Style NO_STYLE;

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

// The glyphs of a line's pieces, one at a time.
class GlyphReader {
 public:
  void reset(const std::vector<Piece>* pieces) {
    pieces_ = pieces;
    piece_ = 0;
    at_ = 0;
  }
  bool next(Glyph& g);

 private:
  const std::vector<Piece>* pieces_ = nullptr;
  size_t piece_ = 0;
  size_t at_ = 0;
};

// The styles of one layout: each combination of an outer and an inner style is kept once,
// and lines point at these.
class StyleCache {
 public:
  const Style& get(const Style& outer, const Style& inner);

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
  bool next(std::vector<Piece>& pieces);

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

  void reset(const Text& text, const Style& outer, int width);
  // The next line into `out` (cleared first) and its cells into `cells`; false when the
  // text has no more lines. Every text has at least one line.
  bool next(Line& out, int& cells);

 private:
  bool has(size_t k);
  const Glyph& at(size_t k) const { return window_[k - base_]; }
  int emit(size_t from, size_t to, Line& out) const;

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

// `pieces` is room for the pieces of a line, kept from call to call.
Extent measure(const Text& text, std::vector<Piece>& pieces);

// Whether a text is one line of at most `width` cells; `cells` is its width then.
bool one_line(const Text& text, int width, int& cells);

// A line cut to its first `width` cells.
void truncate(Line& line, int width);

// `content` (`cells` cells wide) put into `line` exactly `width` cells wide: filled with
// blanks, or cut when it is wider (a glyph wider than a squeezed column), so that a frame
// around it stays whole.
void put_fitted(Line& line, Line& content, int cells, int width, Justify justify);

}  // namespace zelvo::console
