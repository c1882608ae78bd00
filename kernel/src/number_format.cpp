#include "number_format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace tolsa {

// std::to_chars works from the exact binary value of the double and, with a precision, rounds
// an exact tie to the even digit; the functions below only reshape its output.

namespace {

// Writes NaN and the infinities; returns false for finite values. The sign of a NaN is not shown.
bool append_non_finite(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

// The largest finite double has 309 digits before the point.
constexpr std::size_t kMaxIntegerDigits = 309;

}  // namespace

// A negative `decimals` counts as 0.
void append_fixed(std::string& out, double value, int decimals) {
    if (append_non_finite(out, value)) return;
    const int precision = std::max(decimals, 0);

    // Common case: a short result, formatted on the stack and appended.
    std::array<char, 128> buf;
    const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, precision);
    if (result.ec == std::errc{}) {
        out.append(buf.data(), result.ptr);
        return;
    }

    // Large magnitude or many decimals: format straight into the output string.
    const std::size_t capacity = 1 + kMaxIntegerDigits + 1 + static_cast<std::size_t>(precision);
    const std::size_t old_size = out.size();
    out.resize_and_overwrite(old_size + capacity, [&](char* data, std::size_t) noexcept {
        const auto written = std::to_chars(data + old_size, data + old_size + capacity, value,
                                           std::chars_format::fixed, precision);
        return written.ec == std::errc{} ? static_cast<std::size_t>(written.ptr - data) : old_size;
    });
}

std::string format_fixed(double value, int decimals) {
    std::string out;
    append_fixed(out, value, decimals);
    return out;
}

namespace {

constexpr std::uint64_t kPow10_16 = 10'000'000'000'000'000;
constexpr std::uint64_t kPow10_17 = 100'000'000'000'000'000;

// 10^0 .. 10^22; 10^22 needs 74 bits.
constexpr std::array<unsigned __int128, 23> kPow10 = [] {
    std::array<unsigned __int128, 23> powers{};
    unsigned __int128 p = 1;
    for (auto& power : powers) {
        power = p;
        p *= 10;
    }
    return powers;
}();

// Magnitudes from 2^-19 up to (not including) 2^53 are written with exact 128-bit arithmetic:
// the value is m * 2^-q with m < 2^53 and q in [0, 71], and the 17 digits are m * 10^k / 2^q
// rounded to nearest, ties to even, for the one k in [0, 22] that gives 17 digits; m * 10^k stays
// below 2^53 * 2^74. This covers every margin but zero and the tiniest, and is several times
// faster than the general conversion. Returns false outside the range.
bool append_exponent17_exact(std::string& out, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    const int binary_exponent = biased - 1023;  // magnitude in [2^b, 2^(b+1))
    if (biased == 0 || binary_exponent < -19 || binary_exponent > 52) return false;
    const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int shift = 52 - binary_exponent;  // q

    // floor(b * log10(2)) for the b of this range; the decimal exponent is it or one more.
    int decimal_exponent = (binary_exponent * 78913) >> 18;
    const auto digits_at = [&](int exponent, std::uint64_t& rounded) {
        const unsigned __int128 scaled = mantissa * kPow10[static_cast<std::size_t>(16 - exponent)];
        const auto whole = static_cast<std::uint64_t>(scaled >> shift);
        if (whole >= kPow10_17) return false;
        rounded = whole;
        if (shift > 0) {
            const unsigned __int128 one = static_cast<unsigned __int128>(1) << shift;
            const unsigned __int128 rest = scaled & (one - 1);
            const unsigned __int128 half = one >> 1;
            if (rest > half || (rest == half && (whole & 1) != 0)) ++rounded;
        }
        return true;
    };
    std::uint64_t digits = 0;
    if (!digits_at(decimal_exponent, digits)) {
        ++decimal_exponent;
        digits_at(decimal_exponent, digits);
    }
    if (digits == kPow10_17) {  // rounded up to the next power of ten
        digits = kPow10_16;
        ++decimal_exponent;
    }

    // "-d.dddddddddddddddde-dd" at the longest here. The 17 digits are written in place, last
    // first, two at a time.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    std::array<char, 32> buf;
    char* p = buf.data();
    if (value < 0) *p++ = '-';
    char* const point = p + 1;
    char* q = point + 17;  // one past the sixteenth digit after the point
    for (int pair = 0; pair < 8; ++pair) {
        const auto two = static_cast<std::size_t>(digits % 100) * 2;
        digits /= 100;
        q -= 2;
        q[0] = kPairs[two];
        q[1] = kPairs[two + 1];
    }
    *point = '.';
    *p = static_cast<char>('0' + digits);
    p = point + 17;
    *p++ = 'e';
    if (decimal_exponent < 0) *p++ = '-';
    p = std::to_chars(p, buf.data() + buf.size(), decimal_exponent < 0 ? -decimal_exponent : decimal_exponent).ptr;
    out.append(buf.data(), p);
    return true;
}

}  // namespace

void append_exponent17(std::string& out, double value) {
    if (append_non_finite(out, value)) return;
    if (value == 0.0) {
        out.append(std::signbit(value) ? "-0.0000000000000000e0" : "0.0000000000000000e0");
        return;
    }
    if (append_exponent17_exact(out, value)) return;
    // "-d.dddddddddddddddde-324" at the longest.
    std::array<char, 32> buf;
    const char* const end =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific, 16).ptr;
    const char* const e = std::find(static_cast<const char*>(buf.data()), end, 'e');
    out.append(static_cast<const char*>(buf.data()), e + 1);
    // to_chars writes the exponent with a sign and at least two digits: keep only a minus sign
    // and drop leading zeros.
    const char* p = e + 1;
    if (*p == '-') out.push_back('-');
    ++p;
    while (p + 1 < end && *p == '0') ++p;
    out.append(p, end);
}

std::string format_exponent17(double value) {
    std::string out;
    append_exponent17(out, value);
    return out;
}

std::string format_shortest_plain(double value) {
    std::string out;
    if (append_non_finite(out, value)) return out;

    // The shortest round-trip digits come from to_chars in scientific form, "-d.ddde+XX" at
    // most 17 digits, and are then placed positionally.
    std::array<char, 32> buf;
    const char* const end = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific).ptr;
    const char* p = buf.data();
    const bool negative = *p == '-';
    if (negative) ++p;
    std::array<char, 17> digits;
    std::size_t digit_count = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[digit_count++] = *p;
    }
    ++p;
    if (*p == '+') ++p;
    int exponent = 0;
    std::from_chars(p, end, exponent);

    // Number of digits before the decimal point; zero or negative when the value is below 0.1.
    const int point = exponent + 1;
    const auto count = static_cast<int>(digit_count);
    std::size_t length = negative ? 1 : 0;
    if (point <= 0) {
        length += 2 + static_cast<std::size_t>(-point) + digit_count;
    } else if (point >= count) {
        length += static_cast<std::size_t>(point);
    } else {
        length += digit_count + 1;
    }
    out.reserve(length);

    if (negative) out.push_back('-');
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits.data(), digit_count);
    } else if (point >= count) {
        out.append(digits.data(), digit_count);
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        out.append(digits.data(), static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits.data() + point, digit_count - static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace tolsa
