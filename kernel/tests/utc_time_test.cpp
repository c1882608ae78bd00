/*
 * Checks UtcTime, which holds a day and a time since midnight, and its RFC 3339 text. Fixed tables
 * cover fraction length, years outside four digits, leap days and carrying. Wider runs compare the
 * results with std::chrono: sampled days, random times against a slow reference renderer kept
 * here, and finally each date of the four-digit years read back from its text. Both the reference
 * and the random spans stay inside the years that std::chrono::year can hold, so more distant
 * years are tested by table alone.
 */
#include "utc_time.hpp"

#include "utc_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <format>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tolsa {
namespace {

using namespace std::chrono;

// The numbers are the arguments of UtcTime::from_fields in order, and text is the rendering
// expected for them.
struct FieldsCase {
    int year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanos;
    std::string text;
};

// GoogleTest finds PrintTo by argument-dependent lookup and uses it to show the parameter in its
// output.
void PrintTo(const FieldsCase& c, std::ostream* os) { *os << c.text; }

class Rfc3339FromFields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(Rfc3339FromFields, WritesText) {
    const FieldsCase& c = GetParam();
    EXPECT_EQ(rfc3339(UtcTime::from_fields(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos)), c.text);
}

// The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing. 120'000 ns is 120 whole
// microseconds and gives .000120, while 100'000'010 ns leaves 10 ns beyond whole microseconds and
// needs all nine digits.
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

// Years 0 to 9999 have four digits and no sign. Others carry a sign and at least four digits, so
// -1 becomes -0001 and 10000 becomes +10000. The two-billion rows lie far beyond
// std::chrono::year, whose limit is 32767.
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

// 1900 is divisible by 100 but not by 400, so it has no 29 February and the day carries to 1
// March. 2000 is divisible by 400 and keeps it. The leap rule also runs backwards through negative
// years, as -4 shows.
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

// A time point must split into a day and a time of day from 0 up to, but not including, 24 hours,
// also before 1970.
TEST(UtcTime, FromNormalisesIntoDayAndTimeOfDay) {
    const UtcTime epoch = UtcTime::from(sys_time<nanoseconds>{});
    EXPECT_EQ(epoch.day, sys_days{1970y / January / 1});
    EXPECT_EQ(epoch.since_midnight, 0ns);
    EXPECT_EQ(rfc3339(epoch), "1970-01-01T00:00:00+00:00");

    // The split has to round down, not towards zero: -1 ns belongs to the previous day, one
    // nanosecond before its end.
    const UtcTime before_epoch = UtcTime::from(sys_time<nanoseconds>{-1ns});
    EXPECT_EQ(before_epoch.day, sys_days{1969y / December / 31});
    EXPECT_EQ(before_epoch.since_midnight, 86'400'000'000'000ns - 1ns);
    EXPECT_EQ(rfc3339(before_epoch), "1969-12-31T23:59:59.999999999+00:00");

    // Both ways of building the same instant must give equal values.
    const sys_time<nanoseconds> t = sys_days{2025y / June / 1} + 12h + 250ms;
    EXPECT_EQ(UtcTime::from(t), UtcTime::from_fields(2025, 6, 1, 12, 0, 0, 250'000'000));

    // The ends of the nanosecond range.
    EXPECT_EQ(UtcTime::from(sys_time<nanoseconds>{nanoseconds::min()}),
              (UtcTime{sys_days{1677y / September / 21}, 12min + 43s + 145'224'192ns}));
    // The largest count is 9,223,372,036 s and a fraction: 106,751 whole days plus 85,636 s, which
    // is 23:47:16 on 2262-04-11.
    EXPECT_EQ(UtcTime::from(sys_time<nanoseconds>{nanoseconds::max()}),
              (UtcTime{sys_days{2262y / April / 11}, 23h + 47min + 16s + 854'775'807ns}));
}

// Building UtcTime directly from its two members leaves the time of day as given, so the rendering
// itself has to carry it into the neighbouring date.
TEST(UtcTime, Rfc3339CarriesATimeOfDayOutsideTheDay) {
    const sys_days day{2025y / June / 1};
    EXPECT_EQ(rfc3339(UtcTime{day, -1ns}), "2025-05-31T23:59:59.999999999+00:00");
    EXPECT_EQ(rfc3339(UtcTime{day, 24h + 1ms}), "2025-06-02T00:00:00.001+00:00");
}

// A day with a time of day that may be as large or as negative as the type allows.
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

// The smallest count is -106,752 days plus 12 min 43.145224192 s, hence the same clock time in the
// first two rows. It has no positive counterpart in 64 bits, so arithmetic that negates it would
// overflow.
INSTANTIATE_TEST_SUITE_P(
    Limits, Rfc3339ExtremeTimeOfDay,
    ::testing::Values(ExtremeCase{sys_days{1970y / January / 1}, nanoseconds::min(), "1677-09-21T00:12:43.145224192+00:00"},
                      ExtremeCase{sys_days{2025y / June / 1}, nanoseconds::min(), "1733-02-20T00:12:43.145224192+00:00"},
                      ExtremeCase{sys_days{1970y / January / 1}, nanoseconds::max(), "2262-04-11T23:47:16.854775807+00:00"}));

// The calendar arithmetic against the standard library's over a wide span of days.
TEST(UtcTime, DatesAgreeWithChronoCalendar) {
    const auto first = sys_days{year{-30000} / January / 1}.time_since_epoch().count();
    const auto last = sys_days{year{30000} / December / 31}.time_since_epoch().count();
    // Stepping by 97 days keeps the run to about 226,000 checks. The 146,097 days of the 400-year
    // calendar cycle are not a multiple of 97, so successive cycles are sampled at different
    // dates.
    for (auto n = first; n <= last; n += 97) {
        const sys_days day{days{n}};
        const year_month_day ymd{day};
        // Goes from day number to calendar fields and back, which must return the same day.
        const UtcTime from_fields = UtcTime::from_fields(static_cast<int>(ymd.year()),
                                                         static_cast<unsigned>(ymd.month()),
                                                         static_cast<unsigned>(ymd.day()), 0, 0, 0, 0);
        ASSERT_EQ(from_fields.day, day) << n;
        const int y = static_cast<int>(ymd.year());
        // The width of 5 includes the sign, so -1 gives -0001 and 10000 gives +10000.
        const std::string year_text = y >= 0 && y <= 9999 ? std::format("{:04}", y) : std::format("{:+05}", y);
        ASSERT_EQ(rfc3339(UtcTime{day, 0ns}),
                  std::format("{}-{:02}-{:02}T00:00:00+00:00", year_text, static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day())))
            << n;
    }
}

// The reading must lie between two readings of the system clock taken around it. Equality is
// allowed because the clock may not tick between calls.
TEST(UtcTime, NowReadsTheSystemClock) {
    const auto before = time_point_cast<nanoseconds>(system_clock::now());
    const UtcTime now = UtcTime::now();
    const auto after = time_point_cast<nanoseconds>(system_clock::now());
    EXPECT_GE(now.since_midnight, 0ns);
    EXPECT_LT(now.since_midnight, days{1});
    // Adding the two members gives back the instant, comparable with the clock readings.
    const sys_time<nanoseconds> read = now.day + now.since_midnight;
    EXPECT_LE(before, read);
    EXPECT_LE(read, after);
}


// A plain, slow rendering from the standard library's calendar (years -32767..32767): the time of
// day carried into the date, the date from year_month_day, the clock time from hh_mm_ss, and the
// fraction in the fewest of 3, 6 or 9 digits that hold it.
std::string reference_rfc3339(sys_days day, nanoseconds since_midnight) {
    // Rounds down so that the remainder is never negative: -1 ns gives -1 day and leaves
    // 86'399'999'999'999 ns. A cast towards zero would give 0 days and a negative clock time.
    const auto carried = floor<days>(since_midnight);
    const year_month_day date{day + carried};
    const hh_mm_ss<nanoseconds> clock{since_midnight - carried};
    const int y = static_cast<int>(date.year());
    std::string text = y >= 0 && y <= 9999 ? std::format("{:04}", y) : std::format("{:+05}", y);
    text += std::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(date.month()),
                        static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                        clock.seconds().count());
    const auto nanos = clock.subseconds().count();
    // A whole second gets no fraction, not even a point. The tests then go from coarse to fine, so
    // 120'000 ns fails the millisecond test, passes the microsecond one and prints 120 padded to
    // .000120.
    if (nanos == 0) {
    } else if (nanos % 1'000'000 == 0) {
        text += std::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        text += std::format(".{:06}", nanos / 1'000);
    } else {
        text += std::format(".{:09}", nanos);
    }
    return text + "+00:00";
}

// A span of days to draw from.
struct DaySpan {
    const char* name;
    year_month_day first;
    year_month_day last;
};

void PrintTo(const DaySpan& span, std::ostream* os) { *os << span.name; }

// What the time of day looks like.
struct TimeOfDayForm {
    // Becomes the second half of the test name, after the span's name.
    const char* name;
    // A plain function pointer, which a lambda without captures also converts to.
    nanoseconds (*draw)(std::mt19937_64& random);
};

void PrintTo(const TimeOfDayForm& form, std::ostream* os) { *os << form.name; }

nanoseconds random_time_of_day(std::mt19937_64& random) {
    // Both bounds of the distribution are inclusive, so 1 is subtracted to keep exactly 24 hours
    // out.
    return nanoseconds{std::uniform_int_distribution<std::int64_t>(0, nanoseconds{days{1}}.count() - 1)(random)};
}

// A random time of day, cut to whole units of Unit.
template <class Unit>
nanoseconds random_time_of_day_in(std::mt19937_64& random) {
    // With milliseconds, 1'234'567 ns becomes 1'000'000 ns. The result converts back to
    // nanoseconds without loss.
    return floor<Unit>(random_time_of_day(random));
}

// The two narrow spans concentrate draws where the year changes form, around year 0 and between
// 9999 and 10000; the wide one would seldom land there.
const DaySpan kDaySpans[] = {
    {"Wide", year{-30000} / January / 1, year{30000} / December / 31},
    {"Recent", year{1900} / January / 1, year{2200} / December / 31},
    {"AroundYearZero", year{-2} / January / 1, year{2} / December / 31},
    {"AroundYear10000", year{9998} / January / 1, year{10001} / December / 31},
};

// Uncut random nanoseconds would need nine digits about 999 times in 1000, so separate forms are
// needed to exercise the shorter fractions.
const TimeOfDayForm kTimeOfDayForms[] = {
    {"WholeSeconds", random_time_of_day_in<seconds>},
    {"Milliseconds", random_time_of_day_in<milliseconds>},
    {"Microseconds", random_time_of_day_in<microseconds>},
    {"Nanoseconds", random_time_of_day},
    // Hand-built values may lie outside the day, on either side.
    {"OutsideTheDay",
     [](std::mt19937_64& random) {
         // From three days before midnight to four days after it, which makes the rendering carry
         // in both directions.
         return nanoseconds{std::uniform_int_distribution<std::int64_t>(-nanoseconds{days{3}}.count(),
                                                                        nanoseconds{days{4}}.count())(random)};
     }},
};

class Rfc3339Differential : public ::testing::TestWithParam<std::tuple<DaySpan, TimeOfDayForm>> {};

TEST_P(Rfc3339Differential, AgreesWithTheChronoRendering) {
    const auto& [span, form] = GetParam();
    // The fixed seed makes a failure repeatable, and each combination starts from it afresh.
    std::mt19937_64 random(20250604);
    std::uniform_int_distribution<std::int64_t> day_number(sys_days{span.first}.time_since_epoch().count(),
                                                           sys_days{span.last}.time_since_epoch().count());
    for (int i = 0; i < 20'000; ++i) {
        const sys_days day{days{day_number(random)}};
        const nanoseconds time_of_day = form.draw(random);
        ASSERT_EQ(rfc3339(UtcTime{day, time_of_day}), reference_rfc3339(day, time_of_day))
            << day.time_since_epoch().count() << " + " << time_of_day.count();
    }
}

// Four spans and five forms give 20 tests of 20,000 draws each, with names such as
// WideWholeSeconds.
INSTANTIATE_TEST_SUITE_P(
    Spans, Rfc3339Differential,
    ::testing::Combine(::testing::ValuesIn(kDaySpans), ::testing::ValuesIn(kTimeOfDayForms)),
    [](const ::testing::TestParamInfo<std::tuple<DaySpan, TimeOfDayForm>>& info) {
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// Every date of the four-digit years and a month either side, each at one of a few times of day:
// the date reads back as the standard library's calendar date, the rest is the reference's.
TEST(UtcTime, EveryFourDigitYearDateReadsBack) {
    // Between them these times need no fraction, nine, three, six and nine digits.
    const nanoseconds times[] = {0ns, 23h + 59min + 59s + 999'999'999ns, 12h + 34min + 56s + 789ms,
                                 1h + 2min + 3s + 4us, 7s + 8ns};
    std::vector<std::string> clock_texts;  // "Thh:mm:ss...+00:00", the same on every day
    // The default sys_days is 1970-01-01, whose date takes 10 characters, so the rest starts at
    // the 'T'.
    for (const nanoseconds t : times) clock_texts.push_back(reference_rfc3339(sys_days{}, t).substr(10));
    const auto first = sys_days{year{-1} / December / 1}.time_since_epoch().count();
    const auto last = sys_days{year{10000} / January / 31}.time_since_epoch().count();
    std::string text;  // reused: the run covers millions of days
    for (auto n = first; n <= last; ++n) {
        const sys_days day{days{n}};
        // The times take turns from day to day, which avoids running every date with all five.
        const auto form = static_cast<std::size_t>(n - first) % std::size(times);
        // append_rfc3339 adds to the end, so the previous date must be removed first.
        text.clear();
        append_rfc3339(text, UtcTime{day, times[form]});
        const year_month_day expected{day};
        const int y = static_cast<int>(expected.year());

        // [sign] year "-" MM "-" DD, then the clock.
        const std::size_t clock = text.find('T');
        // This check and the next come before the indexing below, which counts backwards from the
        // 'T' and needs at least 10 characters in front of it.
        ASSERT_NE(clock, std::string::npos) << text;
        ASSERT_GE(clock, 10u) << text;
        ASSERT_EQ(std::string_view(text).substr(clock), clock_texts[form]) << text;
        ASSERT_EQ(text[clock - 3], '-') << text;
        ASSERT_EQ(text[clock - 6], '-') << text;
        const bool plain_year = y >= 0 && y <= 9999;
        // A sign must appear exactly when the year is outside 0 to 9999.
        ASSERT_EQ(text[0] == '+' || text[0] == '-', !plain_year) << text;
        if (plain_year) {
            ASSERT_EQ(clock, 10u) << text;
        }
        // std::from_chars accepts a leading minus but not a plus, so only the plus is stepped
        // over.
        const char* const begin = text.data() + (text[0] == '+' ? 1 : 0);
        int year_read = 0;
        unsigned month_read = 0;
        unsigned day_read = 0;
        // Comparing the end pointer proves that the whole field was digits. In "+10000-01-31T" the
        // 'T' is at 12, so the year ends at 6, the month fills 7 to 8 and the day 10 to 11.
        ASSERT_EQ(std::from_chars(begin, text.data() + clock - 6, year_read).ptr, text.data() + clock - 6) << text;
        ASSERT_EQ(std::from_chars(text.data() + clock - 5, text.data() + clock - 3, month_read).ptr,
                  text.data() + clock - 3)
            << text;
        ASSERT_EQ(std::from_chars(text.data() + clock - 2, text.data() + clock, day_read).ptr, text.data() + clock)
            << text;
        ASSERT_EQ(year_read, y) << text;
        ASSERT_EQ(month_read, static_cast<unsigned>(expected.month())) << text;
        ASSERT_EQ(day_read, static_cast<unsigned>(expected.day())) << text;
    }
}

}  // namespace
}  // namespace tolsa
