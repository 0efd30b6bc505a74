#include "base/clock.h"

#include <regex>

#include <gtest/gtest.h>

namespace zelvo {
namespace {

TEST(Clock, LocalIsoForm) {
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
  for (int i = 0; i < 50; ++i) {
    std::string stamp = local_iso_now();
    EXPECT_TRUE(std::regex_match(stamp, form)) << stamp;
    EXPECT_EQ(stamp.find(".000000"), std::string::npos) << stamp;  // a zero fraction is left out
  }
}

TEST(Clock, MonotonicNeverGoesBack) {
  double a = monotonic_seconds();
  double b = monotonic_seconds();
  EXPECT_LE(a, b);
  EXPECT_GT(wall_seconds(), 1.6e9);  // after 2020: seconds since the epoch, not milliseconds
}

}  // namespace
}  // namespace zelvo
