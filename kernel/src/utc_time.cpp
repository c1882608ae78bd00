#include "utc_time.hpp"

#include "utc_text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolsa {

namespace {

using std::int64_t;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kNanosPerDay = kNanosPerSecond * kSecondsPerDay;

constexpr int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Proleptic Gregorian calendar on 64-bit day counts, so that every `int` year is representable
// (std::chrono::year stops at +-32767). Days are counted from 1970-01-01.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);                // [0, 399]
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
    return era * 146'097 + static_cast<int64_t>(doe) - 719'468;
}

struct CivilDate {
    int64_t year;
    unsigned month;
    unsigned day;
};

constexpr CivilDate civil_from_days(int64_t z) {
    z += 719'468;
    const int64_t era = floor_div(z, 146'097);
    const auto doe = static_cast<unsigned>(z - era * 146'097);                    // [0, 146096]
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                 // [0, 365]
    const unsigned mp = (5 * doy + 2) / 153;                                      // [0, 11]
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);

// Writes `value` as exactly `width` decimal digits (value must fit).
char* put_digits(char* p, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + width;
}

int digit_count(std::uint64_t value) {
    int n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

}  // namespace

UtcTime UtcTime::now() {
    return from(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

UtcTime UtcTime::from(std::chrono::sys_time<std::chrono::nanoseconds> t) {
    // The time of day is the remainder itself: the floored day, converted back into nanoseconds,
    // is out of range for the time points of the partial day at the most negative count.
    const int64_t count = t.time_since_epoch().count();
    int64_t nanos = count % kNanosPerDay;
    if (nanos < 0) nanos += kNanosPerDay;
    return UtcTime{std::chrono::sys_days{std::chrono::days{floor_div(count, kNanosPerDay)}},
                   std::chrono::nanoseconds{nanos}};
}

// Fields beyond their ranges carry over, as in mktime: month 13 is January of the next year,
// February 30 is in March, hour 24 is the next day, a billion nanoseconds are one second.
UtcTime UtcTime::from_fields(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                             unsigned second, std::uint32_t nanos) {
    const int64_t months = static_cast<int64_t>(year) * 12 + static_cast<int64_t>(month) - 1;
    const int64_t y = floor_div(months, 12);
    const auto m = static_cast<unsigned>(months - y * 12 + 1);
    int64_t days = days_from_civil(y, m, 1) + static_cast<int64_t>(day) - 1;

    int64_t seconds = static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 +
                      static_cast<int64_t>(second) + nanos / kNanosPerSecond;
    const int64_t sub = nanos % kNanosPerSecond;
    days += seconds / kSecondsPerDay;
    seconds %= kSecondsPerDay;
    return UtcTime{std::chrono::sys_days{std::chrono::days{days}},
                   std::chrono::nanoseconds{seconds * kNanosPerSecond + sub}};
}

std::string rfc3339(const UtcTime& t) {
    std::string out;
    append_rfc3339(out, t);
    return out;
}

void append_rfc3339(std::string& out, const UtcTime& t) {
    // A hand-built value may hold a time of day outside one day; carry it into the date. The
    // time of day is the remainder itself: multiplying the carried days back into nanoseconds
    // overflows for times of day near the most negative count.
    const int64_t days = t.day.time_since_epoch().count() + floor_div(t.since_midnight.count(), kNanosPerDay);
    int64_t nanos = t.since_midnight.count() % kNanosPerDay;
    if (nanos < 0) nanos += kNanosPerDay;

    const CivilDate date = civil_from_days(days);
    const auto seconds_of_day = static_cast<std::uint64_t>(nanos / kNanosPerSecond);
    const auto fraction = static_cast<std::uint64_t>(nanos % kNanosPerSecond);

    // Longest: sign, 19-digit year, "-MM-DDThh:mm:ss.nnnnnnnnn+00:00".
    std::array<char, 64> buf;
    char* p = buf.data();
    if (date.year >= 0 && date.year <= 9999) {
        p = put_digits(p, static_cast<std::uint64_t>(date.year), 4);
    } else {
        *p++ = date.year < 0 ? '-' : '+';
        const std::uint64_t magnitude = date.year < 0 ? 0 - static_cast<std::uint64_t>(date.year)
                                                      : static_cast<std::uint64_t>(date.year);
        const int width = digit_count(magnitude);
        p = put_digits(p, magnitude, width < 4 ? 4 : width);
    }
    *p++ = '-';
    p = put_digits(p, date.month, 2);
    *p++ = '-';
    p = put_digits(p, date.day, 2);
    *p++ = 'T';
    p = put_digits(p, seconds_of_day / 3600, 2);
    *p++ = ':';
    p = put_digits(p, seconds_of_day / 60 % 60, 2);
    *p++ = ':';
    p = put_digits(p, seconds_of_day % 60, 2);
    if (fraction != 0) {
        *p++ = '.';
        if (fraction % 1'000'000 == 0) {
            p = put_digits(p, fraction / 1'000'000, 3);
        } else if (fraction % 1'000 == 0) {
            p = put_digits(p, fraction / 1'000, 6);
        } else {
            p = put_digits(p, fraction, 9);
        }
    }
    for (const char c : {'+', '0', '0', ':', '0', '0'}) *p++ = c;
    out.append(buf.data(), p);
}

}  // namespace tolsa
