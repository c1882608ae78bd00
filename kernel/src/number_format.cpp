#include "number_format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Two ASCII digits for each of 0..99.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// n < 10^9 as n / 10^8 in 32.32 fixed point, such that its whole part is n / 10^8 and its fraction
// lies in [r / 10^8, (r + 1) / 10^8) for r = n mod 10^8, so that the first eight decimals of the
// fraction are the digits of r. The factor is 2^57 / 10^8 rounded up: the product overshoots by
// less than 8 units of 2^-32, the added unit makes up for the truncating shift, and one step of
// r is 42.9 units.
constexpr std::uint64_t to_fixed_point(std::uint32_t n) {
    return ((std::uint64_t{n} * 1'441'151'881) >> 25) + 1;
}

// Writes the first eight decimals of the fraction of a 32.32 fixed-point number, two at a time:
// each step multiplies the remaining fraction by 100, and the two digits move into the whole part.
inline void write_eight_decimals(char* p, std::uint64_t fixed) {
    for (int i = 0; i < 8; i += 2) {
        fixed = (fixed & 0xFFFF'FFFF) * 100;
        std::memcpy(p + i, kDigitPairs + 2 * (fixed >> 32), 2);
    }
}

// The binary exponents of the exact route below.
constexpr int kExactMinExponent = -19;
constexpr int kExactMaxExponent = 52;

// floor(b * log10(2)) for the binary exponents of the exact range.
constexpr int decimal_exponent_floor(int binary_exponent) { return (binary_exponent * 78913) >> 18; }

// For each binary exponent b of the exact range, the smallest 53-bit mantissa m for which
// m * 2^(b-52) reaches 10^(floor(b * log10(2)) + 1), or 2^53 when none does: one comparison then
// gives the decimal exponent, instead of a second scaling when the first guess is one short.
constexpr std::array<std::uint64_t, kExactMaxExponent - kExactMinExponent + 1> kNextPowerMantissa = [] {
    std::array<std::uint64_t, kExactMaxExponent - kExactMinExponent + 1> thresholds{};
    constexpr unsigned __int128 kNone = static_cast<unsigned __int128>(1) << 53;
    for (int b = kExactMinExponent; b <= kExactMaxExponent; ++b) {
        const int next = decimal_exponent_floor(b) + 1;
        const int shift = 52 - b;
        unsigned __int128 threshold = 0;
        if (next >= 0) {
            threshold = kPow10[static_cast<std::size_t>(next)] << shift;  // 10^next * 2^shift
        } else {
            // m * 10^-next >= 2^shift, rounded up.
            const unsigned __int128 divisor = kPow10[static_cast<std::size_t>(-next)];
            const unsigned __int128 whole = static_cast<unsigned __int128>(1) << shift;
            threshold = (whole + divisor - 1) / divisor;
        }
        thresholds[static_cast<std::size_t>(b - kExactMinExponent)] =
            static_cast<std::uint64_t>(threshold < kNone ? threshold : kNone);
    }
    return thresholds;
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
    if (biased == 0 || binary_exponent < kExactMinExponent || binary_exponent > kExactMaxExponent) {
        return false;
    }
    const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int shift = 52 - binary_exponent;  // q

    // The magnitude lies in [10^e, 10^(e+1)).
    int decimal_exponent =
        decimal_exponent_floor(binary_exponent) +
        (mantissa >= kNextPowerMantissa[static_cast<std::size_t>(binary_exponent - kExactMinExponent)] ? 1 : 0);
    const auto power = static_cast<std::size_t>(16 - decimal_exponent);  // k
    std::uint64_t digits = 0;
    if (shift > 0 && shift < 64 && power <= 19) {
        // Magnitudes from 2^-11 and 10^-3 up, margins among them: 10^k fits one word and the
        // point falls inside the low word of the product, so one 64 x 64 multiplication and
        // word shifts do. The bits below the point, moved to the top of a word, are compared
        // with one half there.
        const unsigned __int128 scaled =
            static_cast<unsigned __int128>(mantissa) * static_cast<std::uint64_t>(kPow10[power]);
        const auto high = static_cast<std::uint64_t>(scaled >> 64);
        const auto low = static_cast<std::uint64_t>(scaled);
        const std::uint64_t whole = (high << (64 - shift)) | (low >> shift);
        const std::uint64_t rest = low << (64 - shift);
        constexpr std::uint64_t half = std::uint64_t{1} << 63;
        digits = whole + ((rest > half || (rest == half && (whole & 1) != 0)) ? 1 : 0);
    } else {
        const unsigned __int128 scaled = mantissa * kPow10[power];
        const auto whole = static_cast<std::uint64_t>(scaled >> shift);
        digits = whole;
        if (shift > 0) {
            const unsigned __int128 one = static_cast<unsigned __int128>(1) << shift;
            const unsigned __int128 rest = scaled & (one - 1);
            const unsigned __int128 half = one >> 1;
            if (rest > half || (rest == half && (whole & 1) != 0)) ++digits;
        }
    }
    if (digits == kPow10_17) {  // rounded up to the next power of ten
        digits = kPow10_16;
        ++decimal_exponent;
    }

    // "-d.dddddddddddddddde-dd" at the longest, sized exactly and written in place: the first
    // digit, the point, then the other sixteen as two independent groups of eight.
    const bool negative = value < 0;
    const bool negative_exponent = decimal_exponent < 0;
    const auto exponent_magnitude = static_cast<unsigned>(negative_exponent ? -decimal_exponent : decimal_exponent);
    const std::size_t length =
        (negative ? 1 : 0) + 18 + 1 + (negative_exponent ? 1 : 0) + (exponent_magnitude >= 10 ? 2 : 1);
    const auto high = static_cast<std::uint32_t>(digits / 100'000'000);  // first nine digits
    const auto low = static_cast<std::uint32_t>(digits - std::uint64_t{high} * 100'000'000);
    const std::uint64_t high_fixed = to_fixed_point(high);
    const std::uint64_t low_fixed = to_fixed_point(low);

    const std::size_t old_size = out.size();
    out.resize_and_overwrite(old_size + length, [&](char* data, std::size_t size) noexcept {
        char* p = data + old_size;
        if (negative) *p++ = '-';
        p[0] = static_cast<char>('0' + (high_fixed >> 32));
        p[1] = '.';
        write_eight_decimals(p + 2, high_fixed);
        write_eight_decimals(p + 10, low_fixed);
        p += 18;
        *p++ = 'e';
        if (negative_exponent) *p++ = '-';
        if (exponent_magnitude >= 10) {
            p[0] = kDigitPairs[exponent_magnitude * 2];
            p[1] = kDigitPairs[exponent_magnitude * 2 + 1];
        } else {
            p[0] = static_cast<char>('0' + exponent_magnitude);
        }
        return size;
    });
    return true;
}

}  // namespace

void append_exponent17(std::string& out, double value) {
    // The exact range holds no zero, NaN or infinity: try it first, as nearly every value is in it.
    if (append_exponent17_exact(out, value)) return;
    if (append_non_finite(out, value)) return;
    if (value == 0.0) {
        out.append(std::signbit(value) ? "-0.0000000000000000e0" : "0.0000000000000000e0");
        return;
    }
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
