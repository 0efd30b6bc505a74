#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace zelvo {

namespace {

// The one text of this file that a user may read, in the words of the parser's own.
constexpr char TOO_MANY_VALUES[] = "JSON 文本的值超过 {} 个，不予读取";

// What makes a text not JSON before any parser sees it, in the parser's words: nesting
// deeper than MAX_JSON_DEPTH, counted over brackets outside strings, or a NUL byte anywhere
// (the parser takes one for the end of the text, so "[1]\0junk" would read as [1]); nullopt
// when there is neither. The depth is checked first so that no value deeper than the limit
// is ever built: the library's copies, comparisons and destruction of such a value would
// recurse once per level.
std::optional<std::string> text_problem(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  size_t line = 1, line_start = 0;
  auto at = [&](size_t i, std::string_view what) {
    return fmt::format("[json.exception.parse_error.101] parse error at line {}, column {}: {}", line,
                       i - line_start + 1, what);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') return at(i, "syntax error while parsing value - invalid literal; last read: '<U+0000>'");
    if (in_string) {
      if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\0')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '\n':
        ++line, line_start = i + 1;
        break;
      case '[':
      case '{':
        if (++depth > MAX_JSON_DEPTH)
          return at(i, fmt::format("nesting deeper than {} levels", MAX_JSON_DEPTH));
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

void check_text(std::string_view text) {
  if (auto problem = text_problem(text)) throw JsonError(*problem);
}

// The parser's own tree builder with a limit on the number of values: a tree costs tens of
// bytes a value, so an answer of millions of tiny values ("[{},{},…]") would take many
// times its text in memory. Past the limit the text is refused as a whole.
class BoundedTree {
 public:
  explicit BoundedTree(Json& root) : tree_(root) {}

  bool null() { return counted() && tree_.null(); }
  bool boolean(bool v) { return counted() && tree_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return counted() && tree_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return counted() && tree_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return counted() && tree_.number_float(v, s);
  }
  bool string(std::string& v) { return counted() && tree_.string(v); }
  bool binary(Json::binary_t& v) { return counted() && tree_.binary(v); }
  bool start_object(size_t n) { return counted() && tree_.start_object(n); }
  bool start_array(size_t n) { return counted() && tree_.start_array(n); }
  bool end_object() { return tree_.end_object(); }
  bool end_array() { return tree_.end_array(); }
  bool key(std::string& k) { return tree_.key(k); }
  template <class Exception>
  bool parse_error(size_t position, const std::string& token, const Exception& e) {
    return tree_.parse_error(position, token, e);
  }

 private:
  bool counted() {
    if (++values_ > MAX_JSON_VALUES) throw JsonError(fmt::format(TOO_MANY_VALUES, MAX_JSON_VALUES));
    return true;
  }
  nlohmann::detail::json_sax_dom_parser<Json> tree_;
  size_t values_ = 0;
};

// Reads a text as events without building it: the whole value's type and truthiness, and
// which member of a top-level object holds each of the wanted keys (the last one of that
// name, since a repeated name keeps its last value). Text that is not JSON throws the
// same JsonError as parse_json.
class ListFinder {
 public:
  explicit ListFinder(std::initializer_list<std::string_view> keys)
      : keys_(keys), members_(keys.size(), NONE) {}
  static constexpr size_t NONE = static_cast<size_t>(-1);

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(Json::number_integer_t v) { return value(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(v); }
  bool binary(Json::binary_t&) { return value(nullptr); }  // never in JSON text
  bool start_object(size_t) { return open(Json::value_t::object); }
  bool start_array(size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (depth_ == 1) {
      for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_.begin()[i] == k) members_[i] = member_;
      ++member_;
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const Json::exception& e) { throw JsonError(e.what()); }

  // The member holding the first of the keys that is present, or NONE.
  size_t wanted_member() const {
    for (size_t m : members_)
      if (m != NONE) return m;
    return NONE;
  }
  const char* type = "null";
  bool truthy = false;

 private:
  template <typename T>
  bool value(const T& v) {
    if (depth_ == 0) {
      const Json whole(v);
      type = whole.type_name();
      truthy = zelvo::truthy(whole);
    } else if (depth_ == 1) {
      truthy = true;
    }
    return true;
  }
  bool open(Json::value_t t) {
    if (depth_ == 0) type = Json(t).type_name();
    if (depth_ == 1) truthy = true;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::initializer_list<std::string_view> keys_;
  std::vector<size_t> members_;
  size_t member_ = 0;
  int depth_ = 0;
};

// Positions in JSON text already known to be valid.
size_t skip_blanks(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The closing quote of the string whose opening quote is at i.
size_t string_end(std::string_view t, size_t i) {
  for (++i; i < t.size() && t[i] != '"'; ++i)
    if (t[i] == '\\') ++i;
  return i;
}

// The "," or closing bracket that ends the item (an element, or a member) starting at i.
size_t item_end(std::string_view t, size_t i) {
  int depth = 0;
  for (; i < t.size(); ++i) {
    switch (t[i]) {
      case '"':
        i = string_end(t, i);
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth-- == 0) return i;
        break;
      case ',':
        if (depth == 0) return i;
        break;
      default:
        break;
    }
  }
  return i;
}

// Where the value of member `m` of the object whose "{" is at `open` begins.
size_t member_value(std::string_view t, size_t open, size_t m) {
  size_t i = open + 1;
  for (size_t k = 0; k < m; ++k) i = item_end(t, i) + 1;
  i = string_end(t, skip_blanks(t, i)) + 1;      // past the name
  return skip_blanks(t, skip_blanks(t, i) + 1);  // past the ":"
}

}  // namespace

Json parse_json(std::string_view text) {
  check_text(text);
  Json value;
  BoundedTree tree(value);
  try {
    Json::sax_parse(text, &tree);
  } catch (const Json::exception& e) {
    throw JsonError(e.what());
  }
  return value;
}

JsonList read_json_list(std::string text, std::initializer_list<std::string_view> keys) {
  check_text(text);
  if (text.size() >= UINT32_MAX) throw JsonError("a JSON text of 4 GiB or more is not read as a list");
  ListFinder finder(keys);
  try {
    Json::sax_parse(text, &finder);
  } catch (const Json::exception& e) {
    throw JsonError(e.what());
  }
  JsonList list;
  list.whole_type_ = finder.type;
  list.whole_truthy_ = finder.truthy;
  std::string_view t = text;
  size_t open = skip_blanks(t, t.starts_with("\xEF\xBB\xBF") ? 3 : 0);  // a byte order mark is skipped
  if (t[open] == '{') {
    const size_t m = finder.wanted_member();
    if (m == ListFinder::NONE) return list;
    open = member_value(t, open, m);
  }
  if (t[open] != '[' || t[skip_blanks(t, open + 1)] == ']') return list;
  // Counted first, so the positions take exactly their room.
  size_t count = 0;
  for (size_t i = open; t[i] != ']'; i = item_end(t, i + 1)) ++count;
  list.ends_.reserve(count);
  for (size_t i = open; t[i] != ']';) {
    i = item_end(t, i + 1);
    list.ends_.push_back(static_cast<uint32_t>(i));
  }
  list.open_ = static_cast<uint32_t>(open);
  list.text_ = std::move(text);
  return list;
}

Json JsonList::operator[](size_t i) const {
  const size_t begin = (i == 0 ? open_ : ends_[i - 1]) + 1;
  std::string_view item = std::string_view(text_).substr(begin, ends_[i] - begin);
  if (item == "{}") return Json::object();  // the common empty element, without a parser
  return Json::parse(item);
}

std::optional<Json> try_parse_json(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits, then laid out the way the fixed/exponent rule wants.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  int exponent = std::atoi(sci.c_str() + e_pos + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());

  std::string out = negative ? "-" : "";
  const size_t n = digits.size();
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
    } else if (n <= static_cast<size_t>(exponent) + 1) {
      out.append(digits).append(static_cast<size_t>(exponent) + 1 - n, '0').append(".0");
    } else {
      const size_t whole = static_cast<size_t>(exponent) + 1;
      out.append(digits, 0, whole).append(".").append(digits, whole, std::string::npos);
    }
  } else {
    out.append(digits, 0, 1);
    if (n > 1) out.append(".").append(digits, 1, std::string::npos);
    out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  return out;
}

namespace {

void write_string(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A byte that is not well-formed UTF-8 is written as U+FFFD, so the output always is.
    auto [cp, n] = decode_utf8(s, i);
    std::string_view bytes = s.substr(i, n);
    if (n == 0) {
      cp = 0xFFFD;
      bytes = REPLACEMENT_CHARACTER;
      n = 1;
    }
    i += n;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else if (cp < 0x80 || !ascii_only) {
      out += bytes;
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      char32_t v = cp - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                         static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    }
  }
  out += '"';
}

[[noreturn]] void too_deep_to_write() {
  throw JsonError(fmt::format("JSON value nested deeper than {} levels", MAX_JSON_DEPTH));
}

void write_value(std::string& out, const Json& v, int indent, int depth, bool ascii_only) {
  if (v.is_structured() && depth >= MAX_JSON_DEPTH) too_deep_to_write();
  auto newline = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  const char* item_sep = indent < 0 ? ", " : ",";
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += item_sep;
        first = false;
        newline(depth + 1);
        write_string(out, it.key(), ascii_only);
        out += ": ";
        write_value(out, it.value(), indent, depth + 1, ascii_only);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += item_sep;
        first = false;
        newline(depth + 1);
        write_value(out, item, indent, depth + 1, ascii_only);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), ascii_only);
      return;
    case Json::value_t::number_float:
      out += float_repr(v.get<double>());
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    default:
      out += "null";
      return;
  }
}

std::string repr_string(const std::string& s) {
  char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : s) {
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + quote;
}

std::string repr(const Json& v, int depth) {
  if (v.is_string()) return repr_string(v.get<std::string>());
  if (v.is_structured() && depth >= MAX_JSON_DEPTH) too_deep_to_write();
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + repr(v[i], depth + 1);
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += (first ? "" : ", ") + repr_string(it.key()) + ": " + repr(it.value(), depth + 1);
      first = false;
    }
    return out + "}";
  }
  return text_form(v);
}

}  // namespace

std::string dump_indented(const Json& value, bool ascii_only) {
  std::string out;
  write_value(out, value, 2, 0, ascii_only);
  return out;
}

std::string dump_line(const Json& value, bool ascii_only) {
  std::string out;
  write_value(out, value, -1, 0, ascii_only);
  return out;
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json* first_member(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const Json* v = member(obj, key)) return v;
  return nullptr;
}

const Json& first_present(const Json& obj, std::initializer_list<std::string_view> keys,
                          const Json& fallback) {
  const Json* v = first_member(obj, keys);
  return v ? *v : fallback;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    // nlohmann's empty() is false for every string, so the text itself is checked.
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return false;
  }
}

const Json& first_nonempty(const Json& obj, std::initializer_list<std::string_view> keys,
                           const Json& fallback) {
  for (auto key : keys) {
    const Json* v = member(obj, key);
    if (v && truthy(*v)) return *v;
  }
  return fallback;
}

std::string text_form(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return float_repr(d);
    }
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::null:
      return "None";
    default:
      return repr(v, 0);
  }
}

}  // namespace zelvo
