#include "base/text.h"

#include <cmath>
#include <cstdio>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"

namespace zelvo {
namespace {

const std::string R = "\uFFFD";

TEST(Printable, ReplacesControlCharactersAndBrokenUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text [bold] 显卡 ✅ 😀", "plain text [bold] 显卡 ✅ 😀"},
      {"line\nbreak\tand tab", "line\nbreak\tand tab"},
      {"\x1b[31mred\x1b[0m", R + "[31mred" + R + "[0m"},
      {"title\x1b]0;pwned\x07", "title" + R + "]0;pwned" + R},
      {"cr\r\nlf", "cr" + R + "\nlf"},
      {std::string("nul\0x", 5), "nul" + R + "x"},
      {"del\x7f", "del" + R},
      {"c1 csi \xc2\x9b"
       "31m",
       "c1 csi " + R + "31m"},  // U+009B as UTF-8
      {"c1 nel \xc2\x85", "c1 nel " + R},
      {"after c1 \xc2\xa0", "after c1 \xc2\xa0"},  // U+00A0 is no control
      {"raw csi byte \x9b"
       "31m",
       "raw csi byte " + R + "31m"},  // not UTF-8
      {"cut \xe6\x98", "cut " + R + R},
      {"overlong \xc0\xaf", "overlong " + R + R},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(printable(in), out) << in;
}

// The escapers of the console, the log and the access log differ only in what they make
// of each kind, so the edges of every kind are checked here once, neighbours included.
TEST(TextChar, ClassifiesEachKindToItsEdges) {
  using K = CharKind;
  const struct {
    std::string bytes;
    K kind;
  } cases[] = {
      {std::string(1, '\0'), K::c0},
      {"\x1f", K::c0},
      {"\n", K::c0},
      {" ", K::plain},
      {"~", K::plain},
      {"\x7f", K::del},
      {"\xc2\x80", K::c1},
      {"\xc2\x9f", K::c1},
      {"\xc2\xa0", K::plain},
      {"\xd8\x9c", K::format},
      {"\xd8\x9b", K::plain},
      {"\u200D", K::plain},
      {"\u200E", K::format},
      {"\u200F", K::format},
      {"\u2010", K::plain},
      {"\u2029", K::plain},
      {"\u202A", K::format},
      {"\u202E", K::format},
      {"\u202F", K::plain},
      {"\u2065", K::plain},
      {"\u2066", K::format},
      {"\u2069", K::format},
      {"\u206A", K::plain},
      {"\x80", K::invalid},
      {"\xc0\xaf", K::invalid},
      {"\xed\xa0\x80", K::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const TextChar got = read_text_char(c.bytes, 0);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.bytes, c.kind == K::invalid ? c.bytes.substr(0, 1) : c.bytes);
  }
}

// Log lines carry the platform's texts; the line written to standard output holds none of
// their control characters.
TEST(Printable, LogLinesAreWrittenPrintable) {
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(::fileno(capture), 1);
  get_logger("zelvo.test")->info("模型: {}", "m\x1b[2J\r\x07");
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::rewind(capture);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, capture);
  std::fclose(capture);
  std::string line(buf, n);
  // Shown as escapes, so that the log keeps what was sent and a line ends only where ours does.
  EXPECT_NE(line.find("[zelvo.test] INFO: 模型: m\\x1b[2J\\r\\x07\n"), std::string::npos) << line;
}

// One sequence each: a well-formed one decodes whole, anything else gives size 0 and is
// not valid text.
TEST(Utf8, DecodesOnlyWellFormedSequences) {
  const struct {
    const char* name;
    std::string bytes;
    char32_t code;
    size_t size;
  } cases[] = {
      {"ascii", "a", 'a', 1},
      {"nul", std::string(1, '\0'), 0, 1},
      {"two bytes, lowest", "\xc2\x80", 0x80, 2},
      {"two bytes", "é", 0xE9, 2},
      {"three bytes, lowest", "\xe0\xa0\x80", 0x800, 3},
      {"three bytes", "用", 0x7528, 3},
      {"below the surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
      {"above the surrogates", "\xee\x80\x80", 0xE000, 3},
      {"four bytes, lowest", "\xf0\x90\x80\x80", 0x10000, 4},
      {"four bytes", "😀", 0x1F600, 4},
      {"highest code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"stray continuation", "\x80", 0, 0},
      {"never a lead byte", "\xff", 0, 0},
      {"cut at the end", "\xc3", 0, 0},
      {"lead before ascii", "\xc3!", 0, 0},
      {"three bytes cut", "\xe6\x98", 0, 0},
      {"four bytes cut", "\xf0\x9f\x98", 0, 0},
      {"overlong slash", "\xc0\xaf", 0, 0},
      {"overlong two-byte lead", "\xc1\xbf", 0, 0},
      {"overlong three bytes", "\xe0\x80\xaf", 0, 0},
      {"overlong four bytes", "\xf0\x80\x80\xaf", 0, 0},
      {"high surrogate", "\xed\xa0\x80", 0, 0},
      {"low surrogate", "\xed\xbf\xbf", 0, 0},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"lead past U+10FFFF", "\xf5\x80\x80\x80", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Utf8Char got = decode_utf8(c.bytes, 0);
    EXPECT_EQ(got.size, c.size);
    if (c.size) {
      EXPECT_EQ(got.code, c.code);
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), c.size > 0);
    // The same sequence after other text decodes alike.
    EXPECT_EQ(decode_utf8("x" + c.bytes, 1).size, c.size);
  }
  for (const char* good : {"", "abc", "显卡 ok 😀"}) EXPECT_TRUE(is_valid_utf8(good)) << good;
  for (const char* bad : {"ok\xff", "显卡\xe6\x98", "😀\x80"}) EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

// A byte that is not well-formed UTF-8 counts as one code point of its own.
TEST(Utf8, CountsAndCutsCodePoints) {
  const struct {
    std::string text;
    size_t count;
    size_t take;
    std::string taken;
  } cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 0, ""},
      {"abc", 3, 10, "abc"},
      {"a用户b", 4, 2, "a用"},
      {"😀😀", 2, 1, "😀"},
      {"⚠️", 2, 1, "⚠"},  // the sign and its variation selector
      {"a\xff!", 3, 2, "a\xff"},
      {"a\xe6\x98用", 4, 3, "a\xe6\x98"},
      {"\xed\xa0\x80x", 4, 1, "\xed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_point_count(c.text), c.count) << c.text;
    EXPECT_EQ(take_code_points(c.text, c.take), c.taken) << c.text;
  }
}

TEST(Text, CaseAndDigits) {
  EXPECT_EQ(lower("HTTPS://Host.Example/Ä"), "https://host.example/Ä");
  const struct {
    const char* text;
    const char* prefix;
    bool starts;
  } cases[] = {
      {"Bearer abc", "bearer ", true},
      {"BEARER abc", "bearer ", true},
      {"HtTp://x", "http://", true},
      {"http://x", "HTTP://", true},
      {"bearer", "bearer ", false},
      {"https://x", "http://", false},
      {"", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(starts_with_ignoring_case(c.text, c.prefix), c.starts) << c.text << " / " << c.prefix;
  for (const char* digits : {"0", "65535", "007"}) EXPECT_TRUE(is_digits(digits)) << digits;
  for (const char* other : {"", "-1", "1.0", " 1", "１"}) EXPECT_FALSE(is_digits(other)) << other;
}

// The two rules differ on exact ties (0.125, 2.5, -2.5). 2.675 lies just below its tie as a
// double: rounding by its exact value goes down, while scaling lands on the tie 267.5 and
// goes up. 1.005 scales to just below its tie, so both rules go down.
TEST(Rounding, HalfEvenAndHalfAway) {
  const struct {
    double value;
    int decimals;
    double half_even;
    double half_away;
  } cases[] = {
      {0.125, 2, 0.12, 0.13}, {0.375, 2, 0.38, 0.38},       {-0.125, 2, -0.12, -0.13}, {2.675, 2, 2.67, 2.68},
      {1.005, 2, 1.0, 1.0},   {2.5, 0, 2.0, 3.0},           {3.5, 0, 4.0, 4.0},        {-2.5, 0, -2.0, -3.0},
      {0.5, 0, 0.0, 1.0},     {12.3456, 3, 12.346, 12.346}, {1e308, 2, 1e308, 1e308},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_half_even(c.value, c.decimals), c.half_even) << c.value << " to " << c.decimals;
    EXPECT_EQ(round_half_away(c.value, c.decimals), c.half_away) << c.value << " to " << c.decimals;
  }
  // A negative value that rounds to zero keeps its sign, as the JSON writer shows it ("-0.0").
  EXPECT_TRUE(std::signbit(round_half_even(-0.001, 2)));
  EXPECT_TRUE(std::signbit(round_half_away(-0.001, 2)));
}

}  // namespace
}  // namespace zelvo
