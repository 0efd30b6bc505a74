#include "base/text.h"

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
  EXPECT_NE(line.find("[zelvo.test] INFO: 模型: m" + R + "[2J" + R + R + "\n"), std::string::npos) << line;
}

}  // namespace
}  // namespace zelvo
