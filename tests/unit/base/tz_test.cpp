/*
 * Checks day boundaries and local fields at a fixed UTC+7, whatever zone the machine is set to.
 * The parameterised tests run once per TZ value and must give the same numbers each time.
 */
#include "base/tz.h"

#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

namespace {

// Midnight is found by shifting to local time, rounding down to a day and shifting back. For
// -25201 the local second is -1, which belongs to the day starting at -86400, so the answer is
// -111600; rounding toward zero would give the wrong day.
struct MidnightCase {
  const char* what;
  int64_t now;
  int64_t want;
};

// 2025-03-10 17:00:00 UTC = 1741626000
const MidnightCase kMidnight[] = {
    {"03:00 local on 11 March", 1741636800, 1741626000},
    {"23:59:59 local on 10 March", 1741625999, 1741539600},
    {"00:00:00 local on 11 March", 1741626000, 1741626000},
    {"epoch", 0, -25200},
    {"before epoch", -1, -25200},
    {"negative day boundary", -25201, -25200 - 86400},
};

class TzZones : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    setenv("TZ", GetParam(), 1);
    // The C library rereads TZ here.
    tzset();
  }
};

TEST_P(TzZones, MidnightIgnoresMachineZone) {
  for (const auto& c : kMidnight) EXPECT_EQ(tz::midnight_ts_at(c.now), c.want) << c.what;
}

TEST_P(TzZones, LocalFieldsAtUtcPlus7) {
  auto t = tz::at(0);
  EXPECT_EQ(t.format("%Y-%m-%d %H:%M:%S %z"), "1970-01-01 07:00:00 +0700");
  auto before = tz::at(1741625999);
  EXPECT_EQ(before.format("%Y-%m-%d %H:%M:%S"), "2025-03-10 23:59:59");
  auto after = tz::at(1741626000);
  EXPECT_EQ(after.format("%Y-%m-%d %H:%M:%S %a"), "2025-03-11 00:00:00 Tue");
  EXPECT_EQ(tz::at(-1).format("%Y-%m-%d %H:%M:%S"), "1970-01-01 06:59:59");
}

INSTANTIATE_TEST_SUITE_P(Zones, TzZones, ::testing::Values("America/New_York", "UTC", "Asia/Tokyo"));

// Instants too extreme for a calendar date become the current time; five seconds of slack cover
// the delay between the clock readings.
TEST(Tz, ExtremeInstantFallsBackToNow) {
  int64_t now = std::time(nullptr);
  auto t = tz::at(std::numeric_limits<int64_t>::max());
  EXPECT_NEAR(static_cast<double>(t.instant), static_cast<double>(now), 5.0);
  auto lo = tz::at(std::numeric_limits<int64_t>::min());
  EXPECT_NEAR(static_cast<double>(lo.instant), static_cast<double>(now), 5.0);
}

TEST(Tz, MidnightTodayIsWithinOneDay) {
  int64_t now = std::time(nullptr);
  int64_t m = tz::midnight_ts();
  EXPECT_LE(m, now);
  EXPECT_GT(m + 86400, now);
  EXPECT_EQ(tz::at(m).format("%H:%M:%S"), "00:00:00");
}

}  // namespace
