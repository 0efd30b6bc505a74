// JSON values and the exact text layouts the program writes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fwd.h"

namespace zelvo {

// The deepest nesting of arrays and objects that is read or written. Deeper input is
// malformed input; nothing legitimate comes near it, and the JSON library recurses once
// per level when it copies or compares a value.
constexpr int MAX_JSON_DEPTH = 128;
// The most values (scalars, arrays and objects) a text that is parsed whole may hold: a
// value takes tens of bytes as a tree, so this keeps a tree of the largest answer the
// client reads (8 MiB) within a few times that. Lists read row by row (read_json_list)
// build no tree and are not bound by it.
constexpr size_t MAX_JSON_VALUES = 1 << 18;

// The one way outside JSON text is read (platform answers, local files, request bodies).
// Throws JsonError with the parser's description, also for nesting past MAX_JSON_DEPTH,
// for more than MAX_JSON_VALUES values and for anything but white space after the value
// (a NUL byte included).
Json parse_json(std::string_view text);
// Parses JSON text as parse_json does; nullopt where parse_json throws.
std::optional<Json> try_parse_json(std::string_view text);

// The list in a JSON text, checked whole once but kept as text: an element is parsed only
// when it is asked for, so a list of millions of small elements costs its text and four
// bytes an element rather than a tree of values.
class JsonList {
 public:
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Element i, parsed from the text each time it is asked for.
  Json operator[](size_t i) const;
  // The type name of the whole text's value ("array", "object", "number", ...), and
  // whether it is truthy in the sense of first_nonempty.
  const char* whole_type() const { return whole_type_; }
  bool whole_truthy() const { return whole_truthy_; }

 private:
  friend JsonList read_json_list(std::string text, std::initializer_list<std::string_view> keys);
  std::string text_;
  uint32_t open_ = 0;           // where the list's "[" is
  std::vector<uint32_t> ends_;  // where each element's "," or the closing "]" is
  const char* whole_type_ = "null";
  bool whole_truthy_ = false;
};

// Checks `text` as parse_json does (the same JsonError for text that is not JSON or nests
// too deep) and finds the list in it: the value itself when it is an array, else the value
// of the first of `keys` present in an object; anything that is not an array counts as an
// empty list.
JsonList read_json_list(std::string text, std::initializer_list<std::string_view> keys = {});

// Shortest text that reads back to the same double, always with a point or an exponent:
// 0.0, 100.0, 0.1, 1e-05, 1e+16, 1000000000000000.0, inf as Infinity, nan as NaN.
std::string float_repr(double value);

// Indented by two blanks per level, ": " after names, "{}" / "[]" for empty containers,
// no trailing newline. A value nested past MAX_JSON_DEPTH throws JsonError. With ascii_only, non-ASCII is
// written as \uXXXX (lowercase hex, surrogate pairs beyond U+FFFF).
std::string dump_indented(const Json& value, bool ascii_only);
// One line with ", " between items and ": " after names.
std::string dump_line(const Json& value, bool ascii_only);

// The first of `keys` that is present in `obj` (even when null or empty), or nullptr.
const Json* first_member(const Json& obj, std::initializer_list<std::string_view> keys);
// The value of the first of `keys` that is present in `obj` (even when null or empty),
// else `fallback`. A non-object `obj` has no members. The result is a member of `obj` or
// `fallback` itself, not a copy: copy it to keep it longer than both.
const Json& first_present(const Json& obj, std::initializer_list<std::string_view> keys,
                          const Json& fallback);
// The value of the first of `keys` whose value is truthy: present and not null, false,
// 0, 0.0, or an empty string, array or object. Else `fallback` (itself, as above).
const Json& first_nonempty(const Json& obj, std::initializer_list<std::string_view> keys,
                           const Json& fallback);
// Whether a value counts as non-empty in the sense of first_nonempty.
bool truthy(const Json& value);

// The text a value shows as: a string as is, an integer in decimal, a float in its
// shortest form, true/false as True/False, null as None, arrays and objects in the
// familiar ['a', 1] / {'k': 'v'} form. A value nested past MAX_JSON_DEPTH throws JsonError.
std::string text_form(const Json& value);

// The member `key` of `obj`, or nullptr when obj is not an object or has no such member.
const Json* member(const Json& obj, std::string_view key);

}  // namespace zelvo
