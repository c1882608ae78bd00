#include "number_format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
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

void append_exponent17(std::string& out, double value) {
    if (append_non_finite(out, value)) return;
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
