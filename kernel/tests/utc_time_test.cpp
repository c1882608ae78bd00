#include "utc_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <format>
#include <ostream>
#include <string>
#include <vector>

namespace tolsa {
namespace {

using namespace std::chrono;

struct FieldsCase {
    int year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanos;
    std::string text;
};

void PrintTo(const FieldsCase& c, std::ostream* os) { *os << c.text; }

class Rfc3339FromFields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(Rfc3339FromFields, WritesText) {
    const FieldsCase& c = GetParam();
    EXPECT_EQ(rfc3339(UtcTime::from_fields(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos)), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    FractionRule, Rfc3339FromFields,
    ::testing::Values(FieldsCase{2025, 6, 1, 12, 0, 0, 0, "2025-06-01T12:00:00+00:00"},
                      FieldsCase{2025, 6, 1, 12, 0, 0, 250'000'000, "2025-06-01T12:00:00.250+00:00"},
                      FieldsCase{2025, 6, 1, 12, 0, 0, 500'000'000, "2025-06-01T12:00:00.500+00:00"},
                      FieldsCase{2025, 6, 1, 12, 0, 0, 1'000'000, "2025-06-01T12:00:00.001+00:00"},
                      FieldsCase{2025, 6, 1, 12, 0, 0, 123'456'000, "2025-06-01T12:00:00.123456+00:00"},
                      FieldsCase{2025, 6, 1, 12, 0, 0, 120'000, "2025-06-01T12:00:00.000120+00:00"},
                      FieldsCase{2025, 6, 1, 12, 0, 0, 1'000, "2025-06-01T12:00:00.000001+00:00"},
                      FieldsCase{2025, 6, 1, 12, 0, 0, 123'456'789, "2025-06-01T12:00:00.123456789+00:00"},
                      FieldsCase{2025, 6, 1, 12, 0, 0, 7, "2025-06-01T12:00:00.000000007+00:00"},
                      FieldsCase{2025, 6, 1, 12, 0, 0, 100'000'010, "2025-06-01T12:00:00.100000010+00:00"},
                      FieldsCase{2025, 6, 1, 23, 59, 59, 999'999'999, "2025-06-01T23:59:59.999999999+00:00"}));

INSTANTIATE_TEST_SUITE_P(
    Years, Rfc3339FromFields,
    ::testing::Values(FieldsCase{0, 1, 1, 0, 0, 0, 0, "0000-01-01T00:00:00+00:00"},
                      FieldsCase{1, 2, 3, 4, 5, 6, 0, "0001-02-03T04:05:06+00:00"},
                      FieldsCase{999, 12, 31, 0, 0, 0, 0, "0999-12-31T00:00:00+00:00"},
                      FieldsCase{9999, 12, 31, 23, 59, 59, 0, "9999-12-31T23:59:59+00:00"},
                      FieldsCase{10000, 1, 1, 0, 0, 0, 0, "+10000-01-01T00:00:00+00:00"},
                      FieldsCase{-1, 1, 1, 0, 0, 0, 0, "-0001-01-01T00:00:00+00:00"},
                      FieldsCase{-10000, 3, 1, 0, 0, 0, 0, "-10000-03-01T00:00:00+00:00"},
                      FieldsCase{2'000'000'000, 7, 4, 0, 0, 0, 0, "+2000000000-07-04T00:00:00+00:00"},
                      FieldsCase{-2'000'000'000, 7, 4, 0, 0, 0, 0, "-2000000000-07-04T00:00:00+00:00"}));

INSTANTIATE_TEST_SUITE_P(
    LeapDays, Rfc3339FromFields,
    ::testing::Values(FieldsCase{2024, 2, 29, 0, 0, 0, 0, "2024-02-29T00:00:00+00:00"},
                      FieldsCase{2000, 2, 29, 0, 0, 0, 0, "2000-02-29T00:00:00+00:00"},
                      FieldsCase{1900, 2, 29, 0, 0, 0, 0, "1900-03-01T00:00:00+00:00"},
                      FieldsCase{-4, 2, 29, 0, 0, 0, 0, "-0004-02-29T00:00:00+00:00"}));

// Fields past their ranges carry into the next larger unit.
INSTANTIATE_TEST_SUITE_P(
    CarryOver, Rfc3339FromFields,
    ::testing::Values(FieldsCase{2025, 13, 1, 0, 0, 0, 0, "2026-01-01T00:00:00+00:00"},
                      FieldsCase{2025, 0, 1, 0, 0, 0, 0, "2024-12-01T00:00:00+00:00"},
                      FieldsCase{2025, 2, 30, 0, 0, 0, 0, "2025-03-02T00:00:00+00:00"},
                      FieldsCase{2025, 12, 31, 24, 0, 0, 0, "2026-01-01T00:00:00+00:00"},
                      FieldsCase{2025, 6, 1, 0, 0, 59, 1'500'000'000, "2025-06-01T00:01:00.500+00:00"},
                      FieldsCase{2025, 6, 1, 4'000'000'000u, 4'000'000'000u, 0, 0, "+465948-07-19T10:40:00+00:00"}));

TEST(UtcTime, FromNormalisesIntoDayAndTimeOfDay) {
    const UtcTime epoch = UtcTime::from(sys_time<nanoseconds>{});
    EXPECT_EQ(epoch.day, sys_days{1970y / January / 1});
    EXPECT_EQ(epoch.since_midnight, 0ns);
    EXPECT_EQ(rfc3339(epoch), "1970-01-01T00:00:00+00:00");

    const UtcTime before_epoch = UtcTime::from(sys_time<nanoseconds>{-1ns});
    EXPECT_EQ(before_epoch.day, sys_days{1969y / December / 31});
    EXPECT_EQ(before_epoch.since_midnight, 86'400'000'000'000ns - 1ns);
    EXPECT_EQ(rfc3339(before_epoch), "1969-12-31T23:59:59.999999999+00:00");

    const sys_time<nanoseconds> t = sys_days{2025y / June / 1} + 12h + 250ms;
    EXPECT_EQ(UtcTime::from(t), UtcTime::from_fields(2025, 6, 1, 12, 0, 0, 250'000'000));

    // The ends of the nanosecond range.
    EXPECT_EQ(UtcTime::from(sys_time<nanoseconds>{nanoseconds::min()}),
              (UtcTime{sys_days{1677y / September / 21}, 12min + 43s + 145'224'192ns}));
    EXPECT_EQ(UtcTime::from(sys_time<nanoseconds>{nanoseconds::max()}),
              (UtcTime{sys_days{2262y / April / 11}, 23h + 47min + 16s + 854'775'807ns}));
}

TEST(UtcTime, Rfc3339CarriesATimeOfDayOutsideTheDay) {
    const sys_days day{2025y / June / 1};
    EXPECT_EQ(rfc3339(UtcTime{day, -1ns}), "2025-05-31T23:59:59.999999999+00:00");
    EXPECT_EQ(rfc3339(UtcTime{day, 24h + 1ms}), "2025-06-02T00:00:00.001+00:00");
}

struct ExtremeCase {
    sys_days day;
    nanoseconds since_midnight;
    std::string text;
};

void PrintTo(const ExtremeCase& c, std::ostream* os) {
    *os << std::format("{} + {}", c.day, c.since_midnight);
}

class Rfc3339ExtremeTimeOfDay : public ::testing::TestWithParam<ExtremeCase> {};

// Every time of day carries into the date, the extremes of the nanosecond count included.
TEST_P(Rfc3339ExtremeTimeOfDay, CarriesIntoTheDate) {
    EXPECT_EQ(rfc3339(UtcTime{GetParam().day, GetParam().since_midnight}), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Rfc3339ExtremeTimeOfDay,
    ::testing::Values(ExtremeCase{sys_days{1970y / January / 1}, nanoseconds::min(), "1677-09-21T00:12:43.145224192+00:00"},
                      ExtremeCase{sys_days{2025y / June / 1}, nanoseconds::min(), "1733-02-20T00:12:43.145224192+00:00"},
                      ExtremeCase{sys_days{1970y / January / 1}, nanoseconds::max(), "2262-04-11T23:47:16.854775807+00:00"}));

// The calendar arithmetic against the standard library's over a wide span of days.
TEST(UtcTime, DatesAgreeWithChronoCalendar) {
    const auto first = sys_days{year{-30000} / January / 1}.time_since_epoch().count();
    const auto last = sys_days{year{30000} / December / 31}.time_since_epoch().count();
    for (auto n = first; n <= last; n += 97) {
        const sys_days day{days{n}};
        const year_month_day ymd{day};
        const UtcTime from_fields = UtcTime::from_fields(static_cast<int>(ymd.year()),
                                                         static_cast<unsigned>(ymd.month()),
                                                         static_cast<unsigned>(ymd.day()), 0, 0, 0, 0);
        ASSERT_EQ(from_fields.day, day) << n;
        const int y = static_cast<int>(ymd.year());
        const std::string year_text = y >= 0 && y <= 9999 ? std::format("{:04}", y) : std::format("{:+05}", y);
        ASSERT_EQ(rfc3339(UtcTime{day, 0ns}),
                  std::format("{}-{:02}-{:02}T00:00:00+00:00", year_text, static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day())))
            << n;
    }
}

TEST(UtcTime, NowReadsTheSystemClock) {
    const auto before = time_point_cast<nanoseconds>(system_clock::now());
    const UtcTime now = UtcTime::now();
    const auto after = time_point_cast<nanoseconds>(system_clock::now());
    EXPECT_GE(now.since_midnight, 0ns);
    EXPECT_LT(now.since_midnight, days{1});
    const sys_time<nanoseconds> read = now.day + now.since_midnight;
    EXPECT_LE(before, read);
    EXPECT_LE(read, after);
}

}  // namespace
}  // namespace tolsa
