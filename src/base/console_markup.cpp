// Styles, styled text and markup templates; outside text made fit for the terminal.
#include "base/console.h"

#include <algorithm>
#include <ostream>
#include <string>

#include "base/console_wrap.h"
#include "base/text.h"

namespace zelvo::console {

namespace {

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

}  // namespace zelvo::console
