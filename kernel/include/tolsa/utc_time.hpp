#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tolsa {

// A UTC date-time with nanosecond resolution. Kept as a calendar day plus the nanoseconds into
// that day, so years far outside the 64-bit nanosecond epoch range stay representable.
struct UtcTime {
    std::chrono::sys_days day{};
    std::chrono::nanoseconds since_midnight{0};  // in [0, 86'400'000'000'000)

    // The system clock, read now.
    [[nodiscard]] static UtcTime now();
    // Normalises any nanosecond time point into day and time of day.
    [[nodiscard]] static UtcTime from(std::chrono::sys_time<std::chrono::nanoseconds> t);
    // Builds from calendar fields; `nanos` is the fraction of the second.
    [[nodiscard]] static UtcTime from_fields(int year, unsigned month, unsigned day, unsigned hour,
                                             unsigned minute, unsigned second, std::uint32_t nanos);

    friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// RFC 3339 text: 2025-06-01T12:00:00.250+00:00. The fraction shows 0, 3, 6 or 9 digits as the
// nanoseconds allow; years outside 0..9999 carry a sign and at least four digits.
[[nodiscard]] std::string rfc3339(const UtcTime& t);

}  // namespace tolsa
