// The stored pause wish: the durations a user may ask for, the file that keeps the wish,
// and how its end is shown.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "store/pause.h"
#include "support/e2e.h"

namespace zelvo::store {
namespace {

using namespace std::chrono_literals;

TEST(PauseDuration, ReadsHoursAndMinutesUpToAWeek) {
  const struct {
    const char* text;
    std::optional<std::chrono::minutes> expected;
  } cases[] = {
      {"30m", 30min}, {"2h", 120min},    {"1h30m", 90min}, {"0h1m", 1min},
      {"168h", 168h}, {"167h60m", 168h}, {"90m", 90min},   {"168h1m", {}},
      {"169h", {}},   {"0m", {}},        {"", {}},         {"30", {}},
      {"m", {}},      {"h30m", {}},      {"1h30", {}},     {"1m30h", {}},
      {"-5m", {}},    {"+5m", {}},       {"1h-5m", {}},    {"1.5h", {}},
      {"5 m", {}},    {"30M", {}},       {"1d", {}},       {"99999999999999999999m", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pause_duration(c.text), c.expected) << c.text;
}

TEST(PauseDuration, EndShowsTheDateOnlyOnAnotherDay) {
  std::tm noon{};
  noon.tm_year = 126;
  noon.tm_mon = 11;
  noon.tm_mday = 18;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const auto now = static_cast<double>(std::mktime(&noon));
  EXPECT_EQ(pause_end_text(now + 3.5 * 3600, now), "15:30");
  EXPECT_EQ(pause_end_text(now + 13 * 3600, now), "2026-12-19 01:00");
}

class PauseFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", saved_.c_str(), 1); }

  test::TempDir home_;
  std::string saved_;
};

TEST_F(PauseFileTest, KeepsTheWishOwnerOnlyAndRemovesOnlyTheSameOne) {
  EXPECT_EQ(load_pause(), std::nullopt);
  const PauseWish until{.since = 1000, .until = 2800.5};
  save_pause(until);
  EXPECT_EQ(load_pause(), until);
  EXPECT_EQ(std::filesystem::status(PAUSE_FILE.path()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const PauseWish open_ended{.since = 1500, .until = std::nullopt};
  save_pause(open_ended);
  EXPECT_EQ(load_pause(), open_ended);
  EXPECT_TRUE(open_ended.active(1e12));
  EXPECT_TRUE(until.active(2800.4));
  EXPECT_FALSE(until.active(2800.5));

  remove_pause_if(until);  // a newer wish stays
  EXPECT_EQ(load_pause(), open_ended);
  remove_pause_if(open_ended);
  EXPECT_EQ(load_pause(), std::nullopt);
  remove_pause();  // nothing there is no failure
}

TEST_F(PauseFileTest, DamagedWishNamesTheFile) {
  for (const char* text : {"", "[]", R"({"since": 1})", R"({"since": "x", "until": null})",
                           R"({"since": 1, "until": -5})", R"({"since": 1, "until": "soon"})"}) {
    SCOPED_TRACE(text);
    std::filesystem::create_directories(CONFIG_DIR.path());
    std::ofstream(PAUSE_FILE.path()) << text;
    try {
      load_pause();
      ADD_FAILURE() << "accepted";
    } catch (const FileFormatError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(PAUSE_FILE.string() + " 已损坏: "));
      EXPECT_THAT(e.what(), ::testing::HasSubstr("zelvo resume"));
    }
  }
}

}  // namespace
}  // namespace zelvo::store
