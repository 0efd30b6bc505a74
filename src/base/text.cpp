#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <utf8proc.h>

namespace zelvo {

namespace {

bool plain_ascii(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n' && c != '\t') || c >= 0x7F) return false;
  return true;
}

// The bytes of one code point at text[at]; a byte that is not well-formed UTF-8 is one.
size_t step(std::string_view text, size_t at) {
  return std::max<size_t>(decode_utf8(text, at).size, 1);
}

}  // namespace

// Well-formed UTF-8 only: no overlong form, no surrogate, nothing past U+10FFFF. Written
// out rather than asked of the Unicode library: every byte of every cell comes through here.
Utf8Char decode_utf8(std::string_view text, size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const size_t left = text.size() - at;
  const unsigned lead = s[0];
  if (lead < 0x80) return {lead, 1};
  auto follows = [&](size_t k) { return k < left && (s[k] & 0xC0) == 0x80; };
  if (lead < 0xC2 || lead > 0xF4 || !follows(1)) return {};
  if (lead < 0xE0) return {((lead & 0x1Fu) << 6) | (s[1] & 0x3Fu), 2};
  if (!follows(2)) return {};
  if (lead < 0xF0) {
    if ((lead == 0xE0 && s[1] < 0xA0) || (lead == 0xED && s[1] > 0x9F)) return {};
    return {((lead & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu), 3};
  }
  if (!follows(3) || (lead == 0xF0 && s[1] < 0x90) || (lead == 0xF4 && s[1] > 0x8F)) return {};
  return {((lead & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu), 4};
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = decode_utf8(text, i).size;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string take_code_points(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) i += step(text, i);
  return std::string(text.substr(0, i));
}

size_t code_point_count(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) i += step(text, i);
  return count;
}

bool is_bidi_control(char32_t code) {
  return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) || code == 0x200E ||
         code == 0x200F || code == 0x061C;
}

bool is_format_character(char32_t code) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(code)) == UTF8PROC_CATEGORY_CF;
}

TextChar read_text_char(std::string_view text, size_t at) {
  const auto [code, size] = decode_utf8(text, at);
  if (size == 0) return {text.substr(at, 1), static_cast<unsigned char>(text[at]), CharKind::invalid};
  CharKind kind = CharKind::plain;
  if (code < 0x20)
    kind = CharKind::c0;
  else if (code == 0x7F)
    kind = CharKind::del;
  else if (code >= 0x80 && code <= 0x9F)
    kind = CharKind::c1;
  else if (is_bidi_control(code))
    kind = CharKind::format;
  return {text.substr(at, size), code, kind};
}

std::string printable(std::string_view text) {
  if (plain_ascii(text)) return std::string(text);
  return rewrite_text(text, [](const TextChar& c, std::string& out) {
    bool kept = c.kind == CharKind::plain || c.kind == CharKind::format || is_line_feed_or_tab(c);
    out += kept ? c.bytes : REPLACEMENT_CHARACTER;
  });
}

// fmt rounds the double's exact value to the places asked (an exact tie to even); reading
// that decimal back gives the double nearest to it.
double round_half_even(double value, int decimals) {
  return std::strtod(fmt::format("{:.{}f}", value, decimals).c_str(), nullptr);
}

double round_half_away(double value, int decimals) {
  double f = std::pow(10.0, decimals);
  double scaled = value * f;
  if (!std::isfinite(scaled)) return value;
  return std::round(scaled) / f;
}

}  // namespace zelvo
