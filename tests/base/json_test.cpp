#include "base/json.h"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo {
namespace {

TEST(FloatRepr, ShortestFormWithPointOrExponent) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e+16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1000000000000000.0, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789.125, "123456789.125"},
      {3.1415826535897198, "3.1415826535897198"},
      {1.5e+300, "1.5e+300"},
      {2.5e-300, "2.5e-300"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_repr(value), text) << text;
}

TEST(JsonText, IndentedLayout) {
  Json v = parse_json(R"({"a": 1, "b": {"c": [1, 2.0, "x"], "d": {}, "e": []}, "f": null, "g": true})");
  EXPECT_EQ(dump_indented(v, false),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": {\n"
            "    \"c\": [\n"
            "      1,\n"
            "      2.0,\n"
            "      \"x\"\n"
            "    ],\n"
            "    \"d\": {},\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"f\": null,\n"
            "  \"g\": true\n"
            "}");
  EXPECT_EQ(dump_indented(Json::object(), false), "{}");
  EXPECT_EQ(dump_indented(Json("s"), false), "\"s\"");
}

TEST(JsonText, OneLineLayout) {
  Json v = parse_json(R"({"z": 1, "a": {"k": [1, 2]}, "e": {}, "s": "名"})");
  EXPECT_EQ(dump_line(v, false), R"({"z": 1, "a": {"k": [1, 2]}, "e": {}, "s": "名"})");
  EXPECT_EQ(dump_line(Json::array(), false), "[]");
}

TEST(JsonText, MemberOrderIsKept) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = 2;
  EXPECT_EQ(dump_line(v, false), R"({"zeta": 1, "alpha": 2})");
}

TEST(JsonText, StringEscapes) {
  const struct {
    const char* value;
    bool ascii;
    const char* text;
  } cases[] = {
      {"é", true, R"("\u00e9")"},
      {"é", false, "\"é\""},
      {"用户", true, R"("\u7528\u6237")"},
      {"😀", true, R"("\ud83d\ude00")"},
      {"😀", false, "\"😀\""},
      {"a\"b\\c/d", true, R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
      {"\x01\x1f", false, R"("\u0001\u001f")"},
      {"\x7f", true, "\"\x7f\""},
      // What is not well-formed UTF-8 is written as U+FFFD, a byte at a time, so the text
      // stays valid and no overlong form slips through as another character.
      {"a\xff!", false, "\"a\uFFFD!\""},
      {"a\xff!", true, R"("a\ufffd!")"},
      {"\xc0\x80", true, R"("\ufffd\ufffd")"},
      {"\xc0\xa2", false, "\"\uFFFD\uFFFD\""},
      {"\xed\xa0\x80", false, "\"\uFFFD\uFFFD\uFFFD\""},
      {"\xf4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_line(Json(c.value), c.ascii), c.text) << c.value;
}

TEST(JsonText, NumbersAsWritten) {
  Json v = parse_json(R"([1, -7, 18446744073709551615, 0.5, 1e-7, 3.0])");
  EXPECT_EQ(dump_line(v, false), "[1, -7, 18446744073709551615, 0.5, 1e-07, 3.0]");
}

TEST(JsonParse, BadTextIsOurError) {
  for (const char* text : {"", "{", "{\"a\": }", "[1,]", "nul", "{\"a\": 1} x"}) {
    EXPECT_THROW(parse_json(text), JsonError) << text;
    EXPECT_FALSE(try_parse_json(text).has_value()) << text;
  }
  ASSERT_TRUE(try_parse_json("[1]").has_value());
}

// After the value only JSON's four blanks may follow. A NUL byte ends the text for the
// parser library, so "{"ok":true}\0{"ok":false}" would read as the first object; it is not
// JSON, in every reader and with the same message.
TEST(JsonParse, OnlyBlanksMayFollowTheValue) {
  using namespace std::string_literals;
  const struct {
    std::string tail;
    bool accepted;
  } tails[] = {
      {"", true},
      {" \t\r\n", true},
      {"\0"s, false},
      {"\0{\"ok\":false}"s, false},
      {" \n\0garbage"s, false},
      {"\0 "s, false},
      {"x", false},
      {"\x01", false},
      {"\f", false},  // form feed and vertical tab are not JSON's blanks
      {"\v", false},
      {"\xC2\xA0", false},  // nor are Unicode's
      {"\xEF\xBB\xBF", false},
      {",", false},
      {"]", false},
      {"{}", false},
      {"//", false},
  };
  for (const std::string value : {"{\"ok\":true}", "[1,2]", "7", "\"s\"", "null"}) {
    for (const auto& t : tails) {
      const std::string text = value + t.tail;
      SCOPED_TRACE(::testing::PrintToString(text));
      EXPECT_EQ(try_parse_json(text).has_value(), t.accepted);
      std::string parse_error, list_error;
      try {
        parse_json(text);
      } catch (const JsonError& e) {
        parse_error = e.what();
      }
      try {
        read_json_list(text, {"data"});
      } catch (const JsonError& e) {
        list_error = e.what();
      }
      EXPECT_EQ(parse_error.empty(), t.accepted) << parse_error;
      EXPECT_EQ(list_error, parse_error);
    }
  }
  try {
    parse_json("[1,\n 2]\0junk"s);
    ADD_FAILURE() << "accepted";
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(),
                 "[json.exception.parse_error.101] parse error at line 2, column 4: syntax error while "
                 "parsing value - invalid literal; last read: '<U+0000>'");
  }
}

// A text parsed whole builds a tree of tens of bytes a value: past MAX_JSON_VALUES values
// (an answer of millions of "{}") it is refused before its tree outgrows the text. Lists
// read row by row build no tree and have no such limit.
TEST(JsonParse, ATreeHasAtMostTheValueLimit) {
  auto list_of = [](size_t n) {
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
    return text + "]";
  };
  const std::string at_limit = list_of(MAX_JSON_VALUES - 1);  // the array itself is a value
  EXPECT_EQ(parse_json(at_limit).size(), MAX_JSON_VALUES - 1);
  const std::string past = list_of(MAX_JSON_VALUES);
  EXPECT_FALSE(try_parse_json(past).has_value());
  try {
    parse_json(past);
    ADD_FAILURE() << "accepted";
  } catch (const JsonError& e) {
    EXPECT_EQ(e.what(), fmt::format("JSON 文本的值超过 {} 个，不予读取", MAX_JSON_VALUES));
  }
  EXPECT_EQ(read_json_list(list_of(3 * MAX_JSON_VALUES)).size(), 3 * MAX_JSON_VALUES);
}

// A list read from its text gives what the parsed answer gives: the array itself, else
// the first present of the keys in an object (a present member that is no array is an
// empty list), element by element, and the whole value's type and truthiness.
TEST(JsonList, GivesWhatTheParsedAnswerGives) {
  auto expected = [](const Json& answer) {
    if (answer.is_array()) return answer;
    if (answer.is_object()) {
      for (const char* key : {"conversations", "data"}) {
        auto it = answer.find(key);
        if (it != answer.end()) return it->is_array() ? *it : Json::array();
      }
    }
    return Json::array();
  };
  const char* texts[] = {
      R"([{"id":1},{"id":1}])",
      R"({"conversations":[{"id":1}],"data":[{"id":1},{"id":1}]})",
      // A present but empty first member wins over a filled second one.
      R"({"conversations":[],"data":[1]})",
      R"({"conversations":null,"data":[1]})",
      R"({"data":[1,2,3]})",
      R"({"conversations":"oops"})",
      R"({"conversations":{"id":1}})",
      // A repeated name keeps its last value; names are compared unescaped; only the
      // top level's members count.
      R"({"data":[1],"data":[2,3]})",
      R"({"data":[1],"conversations":5,"data":[]})",
      R"({"d\u0061ta":[1]})",
      R"({"x":{"data":[1]},"z":[{"conversations":[9]}],"data":[2]})",
      R"({"x":{"conversations":[9]}})",
      // Elements holding brackets, commas and quotes in strings, nested lists, blanks.
      " \n[ {} , { \"a\" : [1,2] } ,\"x,]}\\\"\" ,[[]] , \"a\\\\\", {\"k\":\"[\"}\t]\r\n",
      R"([[1,[2]],{"a":{"b":[]}},-1.5e3,true,null])",
      "\xEF\xBB\xBF[1,2]",
      "[ ]",
      "[]",
      "{}",
      R"({"a":1})",
      "\"just text\"",
      "\"\"",
      "0",
      "0.0",
      "-0.0",
      "7",
      "false",
      "true",
      "null",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Json answer = parse_json(text);
    const Json list = expected(answer);
    JsonList lazy = read_json_list(text, {"conversations", "data"});
    ASSERT_EQ(lazy.size(), list.size());
    EXPECT_EQ(lazy.empty(), list.empty());
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(lazy[i], list[i]) << i;
    EXPECT_STREQ(lazy.whole_type(), answer.type_name());
    EXPECT_EQ(lazy.whole_truthy(), truthy(answer));
  }
}

// Text that is not JSON fails exactly as parse_json fails, before any element is read.
TEST(JsonList, BadTextFailsAsParsing) {
  const std::string texts[] = {"",
                               "{",
                               "[1,]",
                               "[{},{]",
                               "nul",
                               "[1] x",
                               "[\"\xFF\"]",
                               "[1e400]",
                               "{\"data\": [1,}",
                               std::string(200, '[') + std::string(200, ']'),
                               std::string("[\"a\0b\"]", 7)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string parse_error, list_error;
    try {
      parse_json(text);
    } catch (const JsonError& e) {
      parse_error = e.what();
    }
    try {
      read_json_list(text, {"data"});
    } catch (const JsonError& e) {
      list_error = e.what();
    }
    EXPECT_FALSE(parse_error.empty());
    EXPECT_EQ(list_error, parse_error);
  }
}

std::string nested(int depth, char open = '[', std::string_view inner = "1") {
  const char close = open == '[' ? ']' : '}';
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"k\": ";
  s += inner;
  return s + std::string(static_cast<size_t>(depth), close);
}

// Deeper input is malformed input: the same error as any bad text, never a crash of the
// library's recursion (a copy of a 30,000-deep value overflows the stack).
TEST(JsonParse, NestingPastTheLimitIsMalformed) {
  struct Case {
    std::string name, text;
    bool accepted;
  } cases[] = {
      {"arrays at the limit", nested(MAX_JSON_DEPTH), true},
      {"objects at the limit", nested(MAX_JSON_DEPTH, '{'), true},
      {"arrays past the limit", nested(MAX_JSON_DEPTH + 1), false},
      {"objects past the limit", nested(MAX_JSON_DEPTH + 1, '{'), false},
      {"an attacker's depth", nested(30000), false},
      {"unclosed depth", std::string(30000, '['), false},
      {"brackets inside strings do not count", nested(MAX_JSON_DEPTH, '[', R"("[[[{{\"[[")"), true},
      {"siblings do not add up", "[" + nested(100) + "," + nested(100) + "]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(try_parse_json(c.text).has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_NO_THROW(parse_json(c.text));
      continue;
    }
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
      EXPECT_THAT(e.what(),
                  ::testing::StartsWith("[json.exception.parse_error.101] parse error at line 1, column "));
    }
  }
  try {
    parse_json("{\n \"a\": " + nested(200) + "}");
    ADD_FAILURE() << "accepted";
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(),
                 "[json.exception.parse_error.101] parse error at line 2, column 134: "
                 "nesting deeper than 128 levels");
  }
}

TEST(JsonText, WritersStopAtTheDepthLimit) {
  Json at_limit = parse_json(nested(MAX_JSON_DEPTH));
  EXPECT_EQ(dump_line(at_limit, false), nested(MAX_JSON_DEPTH));
  EXPECT_NO_THROW(text_form(at_limit));
  Json deeper = Json::array({at_limit});  // built in code, one level past the limit
  EXPECT_THROW(dump_line(deeper, false), JsonError);
  EXPECT_THROW(dump_indented(deeper, true), JsonError);
  EXPECT_THROW(text_form(deeper), JsonError);
}

TEST(JsonFallbacks, FirstPresentAndFirstNonEmpty) {
  Json obj = parse_json(R"({"null": null, "zero": 0, "fzero": 0.0, "false": false, "empty": "",
                            "earr": [], "eobj": {}, "val": "v", "num": 5})");
  const struct {
    std::initializer_list<std::string_view> keys;
    Json present;
    Json nonempty;
  } cases[] = {
      {{"missing", "val"}, "v", "v"},
      {{"null", "val"}, nullptr, "v"},
      {{"zero", "val"}, 0, "v"},
      {{"fzero", "num"}, 0.0, 5},
      {{"false", "val"}, false, "v"},
      {{"empty", "val"}, "", "v"},
      {{"earr", "eobj", "val"}, Json::array(), "v"},
      {{"eobj", "missing"}, Json::object(), "fb"},
      {{"missing", "other"}, "fb", "fb"},
      {{}, "fb", "fb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_present(obj, c.keys, "fb"), c.present) << dump_line(c.present, false);
    EXPECT_EQ(first_nonempty(obj, c.keys, "fb"), c.nonempty) << dump_line(c.nonempty, false);
  }
  // Not an object: nothing is present.
  for (const Json& other : {Json::array({1}), Json("s"), Json(nullptr)}) {
    EXPECT_EQ(first_present(other, {"a"}, 1), 1);
    EXPECT_EQ(first_nonempty(other, {"a"}, 1), 1);
    EXPECT_EQ(member(other, "a"), nullptr);
  }
  EXPECT_EQ(*member(obj, "num"), 5);
  EXPECT_EQ(member(obj, "nope"), nullptr);
}

TEST(JsonTextForm, EachType) {
  const std::pair<Json, const char*> cases[] = {
      {"text [x]", "text [x]"},
      {42, "42"},
      {-3, "-3"},
      {Json(18446744073709551615ull), "18446744073709551615"},
      {1.5, "1.5"},
      {2.0, "2.0"},
      {1e16, "1e+16"},
      {true, "True"},
      {false, "False"},
      {nullptr, "None"},
      {Json::array({"a", 1, nullptr}), "['a', 1, None]"},
      {Json::array(), "[]"},
      {parse_json(R"({"k": "v", "n": [true]})"), "{'k': 'v', 'n': [True]}"},
      {Json::array({"it's"}), "[\"it's\"]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(text_form(value), text) << text;
}

TEST(JsonTruthy, Values) {
  for (const Json& v : {Json(1), Json(-1), Json(0.5), Json("0"), Json(true), Json::array({0}),
                        Json::object({{"a", nullptr}})})
    EXPECT_TRUE(truthy(v)) << dump_line(v, false);
  for (const Json& v :
       {Json(0), Json(0.0), Json(""), Json(false), Json(nullptr), Json::array(), Json::object()})
    EXPECT_FALSE(truthy(v)) << dump_line(v, false);
}

}  // namespace
}  // namespace zelvo
