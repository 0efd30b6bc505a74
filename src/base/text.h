// Small text helpers: trimming, splitting, substring tests, UTF-8 code points, rounding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Without white space at both ends.
inline std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

inline bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Lines of a text whose line ends are LF; a final line end adds no empty line.
inline std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    lines.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Split at every `sep`; always at least one field.
inline std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      fields.emplace_back(s.substr(start));
      return fields;
    }
    fields.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// Fields separated by runs of white space.
inline std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) fields.emplace_back(s.substr(start, i - start));
  }
  return fields;
}

// Outside text made safe to show on a terminal or in a log line: every C0 control
// character but line feed and tab, DEL, every C1 control character (U+0080 to U+009F)
// and every byte that is not part of well-formed UTF-8 becomes U+FFFD, the replacement
// character. No escape sequence survives, styled or not; other text is unchanged.
std::string printable(std::string_view text);
// Whether a code point is an invisible format character that reorders or hides the text
// around it on a terminal or in a log: the bidirectional embeddings and overrides
// (U+202A to U+202E) and isolates (U+2066 to U+2069), the left-to-right and right-to-left
// marks (U+200E, U+200F) and the Arabic letter mark (U+061C). Outside text shows each as
// U+FFFD.
bool is_bidi_control(char32_t code);
// Whether a code point is an invisible format character (general category Cf): the
// bidirectional controls above, joiners, the soft hyphen, the byte order mark, tags.
bool is_format_character(char32_t code);

inline bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ASCII letters in lower case; other bytes unchanged.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether `text` begins with `prefix`, ASCII letters compared without case.
inline bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == lower(prefix);
}

// U+FFFD in UTF-8, shown in place of what cannot be shown.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// One code point read from UTF-8 text.
struct Utf8Char {
  char32_t code = 0;
  size_t size = 0;  // its bytes; 0 when no well-formed sequence starts there
};

// The code point whose UTF-8 form starts at text[at]. Only well-formed UTF-8 counts: a
// continuation byte, a lead byte without its continuations, an overlong form, a surrogate
// or a value past U+10FFFF gives size 0, and the caller decides what the byte stands for.
Utf8Char decode_utf8(std::string_view text, size_t at);
// What a piece of outside text is to the code that shows or logs it; each decides what
// becomes of every kind.
enum class CharKind {
  plain,    // shown as it is
  c0,       // a C0 control character (U+0000 to U+001F), line feed and tab included
  del,      // U+007F
  c1,       // a C1 control character (U+0080 to U+009F), as UTF-8
  format,   // a character that reorders or hides the text around it (is_bidi_control)
  invalid,  // one byte that is not part of well-formed UTF-8
};

// One code point of outside text, or one byte of it that is not well-formed UTF-8.
struct TextChar {
  std::string_view bytes;  // as they stand in the text
  char32_t code = 0;       // the code point; for an invalid byte, the byte's value
  CharKind kind = CharKind::plain;
};

// The code point (or invalid byte) at text[at], classified.
TextChar read_text_char(std::string_view text, size_t at);

// Line feed and tab: the control characters that text shown on a terminal keeps.
inline bool is_line_feed_or_tab(const TextChar& c) {
  return c.kind == CharKind::c0 && (c.code == '\n' || c.code == '\t');
}

// Outside text rewritten piece by piece: `put(c, out)` appends to `out` what stands for
// each TextChar `c` of it.
template <class Put>
std::string rewrite_text(std::string_view text, Put&& put) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const TextChar c = read_text_char(text, at);
    put(c, out);
    at += c.bytes.size();
  }
  return out;
}

// Whether a byte string is well-formed UTF-8 text.
bool is_valid_utf8(std::string_view text);
// The first `n` code points of a text; a byte that is not well-formed UTF-8 counts as one.
std::string take_code_points(std::string_view text, size_t n);
// The number of code points in a text, counted the same way.
size_t code_point_count(std::string_view text);

// `value` rounded to `decimals` places by its exact binary value, an exact tie going to
// the even digit (0.125 gives 0.12; 2.675 gives 2.67, as the double lies just below it).
double round_half_even(double value, int decimals);
// `value` scaled by 10^decimals, rounded half away from zero (0.125 gives 0.13, -0.125
// gives -0.13) and scaled back; a value too large to scale is returned as it is.
double round_half_away(double value, int decimals);

}  // namespace zelvo
