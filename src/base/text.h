// Small text helpers: trimming, splitting, substring tests.
#pragma once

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

inline bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace zelvo
