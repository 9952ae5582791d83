// The bases date: seconds that count a Moscow wall-clock time, turned into
// universal time by the zone database whatever the process's own zone is, and
// the process's zone left as it was found.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "avs_qxava/avs_engine.h"

namespace {

using AvEngine::LatestUpdate;
using AvEngine::Server::ZEDIdazovImpl;

// Seconds since 1970 of a wall-clock time read as though it were UTC, the way
// the bases carry their date.
int64_t WallClock(int year, int month, int day, int hour, int minute, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(timegm(&t));
}

class ProcessZone {
 public:
  ProcessZone() {
    const char* tz = getenv("TZ");
    wasSet_ = tz != nullptr;
    if (wasSet_) kept_ = tz;
  }
  ~ProcessZone() {
    if (wasSet_) setenv("TZ", kept_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void Use(const char* zone) {
    if (zone) setenv("TZ", zone, 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool wasSet_ = false;
  std::string kept_;
};

TEST(BasesDate, MoscowSummerAndWinterUnderEveryProcessZone) {
  ProcessZone keep;
  struct Date {
    int year, month, day, hour, minute;
  };
  struct Case {
    Date moscow;  // the bases' wall-clock time in Moscow
    Date utc;     // the same moment in universal time
  } cases[] = {
      {{2010, 7, 1, 3, 30}, {2010, 6, 30, 23, 30}},  // summer time, UTC+4
      {{2010, 1, 15, 3, 30}, {2010, 1, 15, 0, 30}},  // winter time, UTC+3
      // Moscow still on winter time while New York already keeps summer time.
      {{2010, 3, 20, 12, 0}, {2010, 3, 20, 9, 0}},
      // Moscow back on winter time while New York still keeps summer time.
      {{2010, 11, 3, 12, 0}, {2010, 11, 3, 9, 0}},
      {{2012, 6, 19, 12, 0}, {2012, 6, 19, 8, 0}},  // the year-round UTC+4
      {{2015, 7, 1, 3, 30}, {2015, 7, 1, 0, 30}},   // the year-round UTC+3
  };
  const char* zones[] = {"UTC", nullptr, "Europe/Berlin", "America/New_York", "Europe/Moscow", "Asia/Tokyo"};
  for (const char* zone : zones) {
    for (const Case& c : cases) {
      ProcessZone::Use(zone);
      LatestUpdate u;
      ASSERT_TRUE(ZEDIdazovImpl::ConvertBasesDate(
          WallClock(c.moscow.year, c.moscow.month, c.moscow.day, c.moscow.hour, c.moscow.minute), u));
      std::string what = std::string(zone ? zone : "(unset)") + " " + std::to_string(c.moscow.year) + "-" +
                         std::to_string(c.moscow.month) + "-" + std::to_string(c.moscow.day);
      EXPECT_EQ(u.year, c.utc.year) << what;
      EXPECT_EQ(u.month, c.utc.month) << what;
      EXPECT_EQ(u.day, c.utc.day) << what;
      EXPECT_EQ(u.hour, c.utc.hour) << what;
      EXPECT_EQ(u.minute, c.utc.minute) << what;
      EXPECT_EQ(u.second, 0) << what;
    }
  }
}

TEST(BasesDate, TheProcessKeepsItsOwnZone) {
  ProcessZone keep;
  const time_t noonUtc = WallClock(2010, 7, 1, 12, 0);
  struct Case {
    const char* zone;
    int localHour;  // of noonUtc in that zone
  } cases[] = {{"UTC", 12}, {"Europe/Berlin", 14}, {"America/New_York", 8}, {nullptr, -1}};
  for (const Case& c : cases) {
    ProcessZone::Use(c.zone);
    struct tm before {};
    ASSERT_NE(localtime_r(&noonUtc, &before), nullptr);
    LatestUpdate u;
    ASSERT_TRUE(ZEDIdazovImpl::ConvertBasesDate(WallClock(2010, 7, 1, 3, 30), u));
    if (c.zone) {
      ASSERT_NE(getenv("TZ"), nullptr);
      EXPECT_STREQ(getenv("TZ"), c.zone);
    } else {
      EXPECT_EQ(getenv("TZ"), nullptr) << "an unset TZ stays unset";
    }
    struct tm after {};
    ASSERT_NE(localtime_r(&noonUtc, &after), nullptr);
    EXPECT_EQ(after.tm_hour, before.tm_hour) << (c.zone ? c.zone : "(unset)") << ": local time is still the process's";
    if (c.localHour >= 0) {
      EXPECT_EQ(after.tm_hour, c.localHour) << c.zone;
    }
  }
}

TEST(BasesDate, DateZeroIsTheEveningBefore) {
  ProcessZone keep;
  ProcessZone::Use("UTC");
  LatestUpdate u;
  ASSERT_TRUE(ZEDIdazovImpl::ConvertBasesDate(0, u));
  EXPECT_EQ(u.year, 1969);
  EXPECT_EQ(u.month, 12);
  EXPECT_EQ(u.day, 31);
  EXPECT_EQ(u.hour, 21);
  EXPECT_EQ(u.minute, 0);
  EXPECT_EQ(u.reserved, 0);
}

// The engine's date field has 64 bits, and all of them count: dates from
// 2038 on and before 1901 are the days they name, not a 32-bit remainder.
TEST(BasesDate, AllSixtyFourBitsOfTheDateCount) {
  ProcessZone keep;
  ProcessZone::Use("UTC");
  struct Date {
    int year, month, day, hour, minute, second;
  };
  struct Case {
    Date moscow;
    Date utc;
  } const cases[] = {
      {{2038, 1, 19, 3, 14, 8}, {2038, 1, 19, 0, 14, 8}},    // 2^31 seconds: the first that 32 bits lose
      {{2040, 6, 1, 12, 0, 0}, {2040, 6, 1, 9, 0, 0}},
      {{2106, 2, 8, 12, 0, 0}, {2106, 2, 8, 9, 0, 0}},       // past 2^32 seconds
      {{9999, 12, 31, 12, 0, 0}, {9999, 12, 31, 9, 0, 0}},   // the last day a base may carry
      {{1601, 1, 1, 12, 0, 0}, {1601, 1, 1, 9, 29, 43}},     // the first, in Moscow's mean time
      {{1969, 12, 31, 12, 0, 0}, {1969, 12, 31, 9, 0, 0}},
  };
  for (const Case& c : cases) {
    const int64_t seconds =
        WallClock(c.moscow.year, c.moscow.month, c.moscow.day, c.moscow.hour, c.moscow.minute, c.moscow.second);
    SCOPED_TRACE(seconds);
    LatestUpdate u;
    ASSERT_TRUE(ZEDIdazovImpl::ConvertBasesDate(seconds, u));
    EXPECT_EQ(u.year, c.utc.year);
    EXPECT_EQ(u.month, c.utc.month);
    EXPECT_EQ(u.day, c.utc.day);
    EXPECT_EQ(u.hour, c.utc.hour);
    EXPECT_EQ(u.minute, c.utc.minute);
    EXPECT_EQ(u.second, c.utc.second);
  }
}

// A date whose year does not fit the latest update's int gives all zeros, as
// a date that cannot be split at all does.
TEST(BasesDate, AYearBeyondTheRecordGivesZeros) {
  ProcessZone keep;
  ProcessZone::Use("UTC");
  struct tm first {};
  first.tm_year = INT_MAX - 1899;  // the year INT_MAX + 1
  first.tm_mon = 1;                // in February: no zone takes it back into the year before
  first.tm_mday = 1;
  const int64_t february = static_cast<int64_t>(timegm(&first));
  ASSERT_NE(february, -1);
  const int64_t cases[] = {february, february + 86400LL * 365 * 1000, INT64_MAX, INT64_MIN};
  for (int64_t seconds : cases) {
    SCOPED_TRACE(seconds);
    LatestUpdate u;
    u.year = 7;
    EXPECT_FALSE(ZEDIdazovImpl::ConvertBasesDate(seconds, u));
    EXPECT_EQ(u, LatestUpdate());
  }
}

// Without the zone database's Moscow the C library would read the zone's
// name as universal time and say nothing: the conversion fails instead, and
// the latest update is the unconverted date, as for any failed conversion.
TEST(BasesDate, AZoneDatabaseWithoutMoscowFailsTheConversion) {
  ProcessZone keep;
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / ("vx-no-zones-" + std::to_string(getpid()));
  std::filesystem::create_directories(empty);
  struct Case {
    const char* zoneDir;  // nullptr: the system's database
    bool converted;
    int hour;
  } const cases[] = {{nullptr, true, 23}, {empty.c_str(), false, 3}, {nullptr, true, 23}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zoneDir ? c.zoneDir : "(system)");
    if (c.zoneDir) setenv("TZDIR", c.zoneDir, 1);
    else unsetenv("TZDIR");
    ProcessZone::Use("UTC");
    LatestUpdate u;
    EXPECT_EQ(ZEDIdazovImpl::ConvertBasesDate(WallClock(2010, 7, 1, 3, 30), u), c.converted);
    EXPECT_EQ(u.year, 2010);
    EXPECT_EQ(u.month, c.converted ? 6 : 7);
    EXPECT_EQ(u.day, c.converted ? 30 : 1);
    EXPECT_EQ(u.hour, c.hour);
    EXPECT_EQ(u.minute, 30);
    ASSERT_NE(getenv("TZ"), nullptr);
    EXPECT_STREQ(getenv("TZ"), "UTC") << "the process's zone is as it was";
  }
  unsetenv("TZDIR");
  std::filesystem::remove_all(empty);
}

}  // namespace
