#include "utc_time.hpp"

#include "utc_text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Years 0..9999, the ones written without a sign, as day counts from 1970-01-01.
constexpr int64_t kFirstPlainDay = days_from_civil(0, 1, 1);
constexpr int64_t kLastPlainDay = days_from_civil(9999, 12, 31);

struct PlainDate {
    std::uint32_t year;
    std::uint32_t month;
    std::uint32_t day;
};

// The calendar for days in [kFirstPlainDay, kLastPlainDay], in 32-bit unsigned arithmetic with
// multiply-shift divisions and a short dependency chain: this runs for every timestamp. Years
// are counted from March, so that the leap day ends a year; the count starts 400 years (one
// whole cycle) early to stay non-negative across January and February of year 0.
constexpr PlainDate plain_civil_from_days(int64_t z) {
    const auto n = static_cast<std::uint32_t>(z - days_from_civil(-400, 3, 1));
    // Centuries: 146097 days in 4, counted in quarter days.
    const std::uint32_t n1 = 4 * n + 3;
    const std::uint32_t century = n1 / 146'097;
    const std::uint32_t day_of_century = n1 % 146'097 / 4;
    // Years of the century: 1461 days in 4, the quotient and remainder of one 64-bit product
    // (2939745 / 2^32 approximates 1 / 1461 closely enough over a century).
    const std::uint32_t n2 = 4 * day_of_century + 3;
    const std::uint64_t p2 = std::uint64_t{2'939'745} * n2;
    const auto year_of_century = static_cast<std::uint32_t>(p2 >> 32);
    const std::uint32_t day_of_year = static_cast<std::uint32_t>(p2) / 2'939'745 / 4;  // from March 1
    // Months from March: 153 days in 5, as a line of slope 2141 / 2^16 days.
    const std::uint32_t n3 = 2'141 * day_of_year + 197'913;
    const std::uint32_t month = n3 >> 16;  // 3..14
    const std::uint32_t day = (n3 & 0xFFFF) / 2'141 + 1;
    const std::uint32_t january_or_february = day_of_year >= 306 ? 1 : 0;
    return {100 * century + year_of_century + january_or_february - 400, month - 12 * january_or_february, day};
}

static_assert(plain_civil_from_days(kFirstPlainDay).year == 0 && plain_civil_from_days(kFirstPlainDay).day == 1);
static_assert(plain_civil_from_days(kLastPlainDay).year == 9999 && plain_civil_from_days(kLastPlainDay).month == 12);
static_assert(plain_civil_from_days(days_from_civil(2024, 2, 29)).day == 29);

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

// Two ASCII digits for each of 0..99.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes value < 100 as two digits.
char* put_pair(char* p, std::uint32_t value) {
    std::memcpy(p, kDigitPairs + 2 * value, 2);
    return p + 2;
}

// Writes value < 1000 as three digits.
char* put_three(char* p, std::uint32_t value) {
    const std::uint32_t hundreds = value / 100;
    *p = static_cast<char>('0' + hundreds);
    return put_pair(p + 1, value - hundreds * 100);
}

// Writes value < 10^6 as six digits.
char* put_six(char* p, std::uint32_t value) {
    const std::uint32_t high = value / 10'000;
    const std::uint32_t rest = value - high * 10'000;
    const std::uint32_t middle = rest / 100;
    p = put_pair(p, high);
    p = put_pair(p, middle);
    return put_pair(p, rest - middle * 100);
}

// The fraction of a second as shown: none, or 3, 6 or 9 digits.
struct Fraction {
    std::uint32_t value;  // in units of 10^(9 - digits) nanoseconds
    int digits;
};

Fraction shown_fraction(std::uint32_t nanos) {
    if (nanos == 0) return {0, 0};
    const std::uint32_t micros = nanos / 1'000;
    if (micros * 1'000 != nanos) return {nanos, 9};
    const std::uint32_t millis = micros / 1'000;
    if (millis * 1'000 != micros) return {micros, 6};
    return {millis, 3};
}

// Writes "-MM-DDThh:mm:ss", the fraction and "+00:00": everything after the year.
char* put_after_year(char* p, std::uint32_t month, std::uint32_t day, std::uint32_t seconds_of_day,
                     Fraction fraction) {
    const std::uint32_t hour = seconds_of_day / 3'600;
    const std::uint32_t minutes_and_seconds = seconds_of_day - hour * 3'600;
    const std::uint32_t minute = minutes_and_seconds / 60;
    const std::uint32_t second = minutes_and_seconds - minute * 60;
    *p++ = '-';
    p = put_pair(p, month);
    *p++ = '-';
    p = put_pair(p, day);
    *p++ = 'T';
    p = put_pair(p, hour);
    *p++ = ':';
    p = put_pair(p, minute);
    *p++ = ':';
    p = put_pair(p, second);
    if (fraction.digits != 0) {
        *p++ = '.';
        if (fraction.digits == 3) {
            p = put_three(p, fraction.value);
        } else if (fraction.digits == 6) {
            p = put_six(p, fraction.value);
        } else {
            const std::uint32_t millis = fraction.value / 1'000'000;
            p = put_three(p, millis);
            p = put_six(p, fraction.value - millis * 1'000'000);
        }
    }
    std::memcpy(p, "+00:00", 6);
    return p + 6;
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
    int64_t days = t.day.time_since_epoch().count();
    int64_t nanos = t.since_midnight.count();
    if (nanos < 0 || nanos >= kNanosPerDay) {
        // A hand-built value may hold a time of day outside one day; carry it into the date. The
        // time of day is the remainder itself: multiplying the carried days back into
        // nanoseconds overflows for times of day near the most negative count.
        days += floor_div(nanos, kNanosPerDay);
        nanos %= kNanosPerDay;
        if (nanos < 0) nanos += kNanosPerDay;
    }
    const auto seconds_of_day = static_cast<std::uint32_t>(nanos / kNanosPerSecond);
    const Fraction fraction =
        shown_fraction(static_cast<std::uint32_t>(nanos - int64_t{seconds_of_day} * kNanosPerSecond));
    // "-MM-DDThh:mm:ss" and "+00:00", with the point when there is a fraction.
    const std::size_t after_year = 15 + 6 + (fraction.digits != 0 ? 1 + static_cast<std::size_t>(fraction.digits) : 0);

    if (days >= kFirstPlainDay && days <= kLastPlainDay) {
        // Four digits, no sign: the length is known, so write in place.
        const PlainDate date = plain_civil_from_days(days);
        const std::size_t old_size = out.size();
        out.resize_and_overwrite(old_size + 4 + after_year, [&](char* data, std::size_t size) noexcept {
            char* p = data + old_size;
            const std::uint32_t century = date.year / 100;
            p = put_pair(p, century);
            p = put_pair(p, date.year - century * 100);
            put_after_year(p, date.month, date.day, seconds_of_day, fraction);
            return size;
        });
        return;
    }

    // Longest: sign, 19-digit year, "-MM-DDThh:mm:ss.nnnnnnnnn+00:00".
    const CivilDate date = civil_from_days(days);
    std::array<char, 64> buf;
    char* p = buf.data();
    *p++ = date.year < 0 ? '-' : '+';
    const std::uint64_t magnitude =
        date.year < 0 ? 0 - static_cast<std::uint64_t>(date.year) : static_cast<std::uint64_t>(date.year);
    const int width = digit_count(magnitude);
    p = put_digits(p, magnitude, width < 4 ? 4 : width);
    p = put_after_year(p, date.month, date.day, seconds_of_day, fraction);
    out.append(buf.data(), p);
}

}  // namespace tolsa
