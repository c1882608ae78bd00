#include "number_format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <format>
#include <ostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tolsa {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();

const std::string kMaxFixed2 =
    "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458"
    "953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304"
    "583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.00";

struct FixedCase {
    double value;
    int decimals;
    std::string text;
};

void PrintTo(const FixedCase& c, std::ostream* os) { *os << std::format("{} with {} decimals", c.value, c.decimals); }

class FormatFixed : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FormatFixed, RoundsTheExactValue) {
    const FixedCase& c = GetParam();
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, FormatFixed,
    ::testing::Values(FixedCase{0.45, 4, "0.4500"}, FixedCase{1.0, 4, "1.0000"}, FixedCase{0.0, 4, "0.0000"},
                      FixedCase{0.3, 2, "0.30"}, FixedCase{0.1, 2, "0.10"}, FixedCase{0.6, 2, "0.60"},
                      FixedCase{123.456, 4, "123.4560"}, FixedCase{-1.5, 4, "-1.5000"},
                      FixedCase{-0.0, 4, "-0.0000"}, FixedCase{-0.00001, 4, "-0.0000"}));

// Exact ties go to the even digit; values just off a tie (as their decimal spelling suggests
// one) round by their exact binary value.
INSTANTIATE_TEST_SUITE_P(
    Rounding, FormatFixed,
    ::testing::Values(FixedCase{0.03125, 4, "0.0312"}, FixedCase{0.09375, 4, "0.0938"},
                      FixedCase{0.125, 2, "0.12"}, FixedCase{0.375, 2, "0.38"}, FixedCase{-0.125, 2, "-0.12"},
                      FixedCase{2.5, 0, "2"}, FixedCase{3.5, 0, "4"}, FixedCase{0.5, 0, "0"},
                      FixedCase{0.00005, 4, "0.0001"}, FixedCase{0.00015, 4, "0.0001"},
                      FixedCase{2.675, 2, "2.67"}, FixedCase{0.99995, 4, "1.0000"}));

INSTANTIATE_TEST_SUITE_P(
    LongResults, FormatFixed,
    ::testing::Values(FixedCase{1e22, 4, "10000000000000000000000.0000"}, FixedCase{kMax, 2, kMaxFixed2},
                      FixedCase{-kMax, 2, "-" + kMaxFixed2},
                      FixedCase{0.1, 60, "0.100000000000000005551115123125782702118158340454101562500000"},
                      FixedCase{kMinSubnormal, 330, "0." + std::string(323, '0') + "4940656"},
                      FixedCase{kMinSubnormal, 4, "0.0000"}));

INSTANTIATE_TEST_SUITE_P(
    Special, FormatFixed,
    ::testing::Values(FixedCase{kNaN, 4, "NaN"}, FixedCase{-kNaN, 4, "NaN"}, FixedCase{kInf, 4, "inf"},
                      FixedCase{-kInf, 2, "-inf"}, FixedCase{1.25, -3, "1"}));

TEST(AppendFixed, KeepsWhatTheStringHeld) {
    std::string out = "margin ";
    append_fixed(out, 0.5, 2);
    EXPECT_EQ(out, "margin 0.50");
    append_fixed(out, kMax, 2);  // too long for the short path
    EXPECT_EQ(out, "margin 0.50" + kMaxFixed2);
    append_fixed(out, kNaN, 2);
    EXPECT_EQ(out, "margin 0.50" + kMaxFixed2 + "NaN");
}

struct ExponentCase {
    double value;
    std::string text;
};

void PrintTo(const ExponentCase& c, std::ostream* os) { *os << std::format("{}", c.value); }

class FormatExponent17 : public ::testing::TestWithParam<ExponentCase> {};

TEST_P(FormatExponent17, WritesSeventeenDigits) {
    EXPECT_EQ(format_exponent17(GetParam().value), GetParam().text) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Margins, FormatExponent17,
    ::testing::Values(ExponentCase{0.75, "7.5000000000000000e-1"}, ExponentCase{0.9, "9.0000000000000002e-1"},
                      ExponentCase{1.0, "1.0000000000000000e0"}, ExponentCase{0.1, "1.0000000000000001e-1"},
                      ExponentCase{0.3, "2.9999999999999999e-1"}, ExponentCase{0.0, "0.0000000000000000e0"},
                      ExponentCase{0.00001, "1.0000000000000001e-5"}, ExponentCase{-0.0, "-0.0000000000000000e0"},
                      ExponentCase{-0.75, "-7.5000000000000000e-1"}));

INSTANTIATE_TEST_SUITE_P(
    Exponents, FormatExponent17,
    ::testing::Values(ExponentCase{123.0, "1.2300000000000000e2"}, ExponentCase{1e10, "1.0000000000000000e10"},
                      ExponentCase{1e-10, "1.0000000000000000e-10"}, ExponentCase{1e100, "1.0000000000000000e100"},
                      ExponentCase{kMax, "1.7976931348623157e308"},
                      ExponentCase{kMinSubnormal, "4.9406564584124654e-324"}));

// 125000000000000.125 and .375 are exact ties at 17 digits.
INSTANTIATE_TEST_SUITE_P(
    Ties, FormatExponent17,
    ::testing::Values(ExponentCase{125000000000000.125, "1.2500000000000012e14"},
                      ExponentCase{125000000000000.375, "1.2500000000000038e14"},
                      ExponentCase{-125000000000000.125, "-1.2500000000000012e14"}));

INSTANTIATE_TEST_SUITE_P(Special, FormatExponent17,
                         ::testing::Values(ExponentCase{kNaN, "NaN"}, ExponentCase{kInf, "inf"},
                                           ExponentCase{-kInf, "-inf"}));

TEST(AppendExponent17, KeepsWhatTheStringHeld) {
    std::string out = "channel:a:";
    append_exponent17(out, 0.5);
    EXPECT_EQ(out, "channel:a:5.0000000000000000e-1");
}

class FormatShortestPlain : public ::testing::TestWithParam<ExponentCase> {};

TEST_P(FormatShortestPlain, WritesShortestDigitsPositionally) {
    EXPECT_EQ(format_shortest_plain(GetParam().value), GetParam().text) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Reprs, FormatShortestPlain,
    ::testing::Values(ExponentCase{0.0, "0"}, ExponentCase{50.0, "50"}, ExponentCase{100.0, "100"},
                      ExponentCase{0.6, "0.6"}, ExponentCase{0.1, "0.1"}, ExponentCase{1e-7, "0.0000001"},
                      ExponentCase{1e21, "1000000000000000000000"}, ExponentCase{-0.0, "-0"},
                      ExponentCase{2.5, "2.5"}, ExponentCase{-1.5, "-1.5"}, ExponentCase{123.456, "123.456"},
                      ExponentCase{0.1 + 0.2, "0.30000000000000004"}, ExponentCase{1234567.0, "1234567"},
                      ExponentCase{9007199254740993.0, "9007199254740992"}));

// Large values show their shortest digits padded with zeros, not their exact integer value
// (1e23 is 99999999999999991611392 exactly); the smallest subnormal shows the digit nearest to it.
INSTANTIATE_TEST_SUITE_P(
    Extremes, FormatShortestPlain,
    ::testing::Values(ExponentCase{1e23, "100000000000000000000000"},
                      ExponentCase{kMax, "17976931348623157" + std::string(292, '0')},
                      ExponentCase{-kMax, "-17976931348623157" + std::string(292, '0')},
                      ExponentCase{kMinSubnormal, "0." + std::string(323, '0') + "5"},
                      ExponentCase{std::numeric_limits<double>::min(), "0." + std::string(307, '0') +
                                                                           "22250738585072014"}));

INSTANTIATE_TEST_SUITE_P(Special, FormatShortestPlain,
                         ::testing::Values(ExponentCase{kNaN, "NaN"}, ExponentCase{kInf, "inf"},
                                           ExponentCase{-kInf, "-inf"}));

double parse(const std::string& text) {
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(result.ec, std::errc{}) << text;
    EXPECT_EQ(result.ptr, text.data() + text.size()) << text;
    return value;
}

// Random bit patterns over the whole range: both forms read back as the same double.
TEST(NumberFormatProperties, ShortestAndExponentFormsReadBack) {
    std::mt19937_64 random(20250601);
    for (int i = 0; i < 20'000; ++i) {
        const auto value = std::bit_cast<double>(random());
        if (!std::isfinite(value)) continue;
        const std::string plain = format_shortest_plain(value);
        ASSERT_EQ(plain.find('e'), std::string::npos) << plain;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(parse(plain)), std::bit_cast<std::uint64_t>(value)) << plain;
        const std::string exponent = format_exponent17(value);
        ASSERT_EQ(exponent.size(), (value < 0 ? 1u : 0u) + 18u + exponent.size() - exponent.find('e'))
            << exponent;
        const std::string tail = exponent.substr(exponent.find('e') + 1);
        ASSERT_TRUE(tail == "0" || (tail[0] != '0' && tail[0] != '+' && !tail.starts_with("-0"))) << exponent;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(parse(exponent)), std::bit_cast<std::uint64_t>(value)) << exponent;
    }
}

// The general conversion of the standard library, reshaped to the exponent form.
std::string reference_exponent17(double value) {
    const std::string text = std::format("{:.16e}", value);
    const std::size_t e = text.find('e');
    std::string out = text.substr(0, e + 1);
    std::size_t p = e + 1;
    if (text[p] == '-') out.push_back('-');
    ++p;
    while (p + 1 < text.size() && text[p] == '0') ++p;
    return out + text.substr(p);
}

// Magnitudes from 2^-19 to 2^53 take a faster, exact route: it must agree with the general
// conversion digit for digit, across powers of ten and two, at exact ties and at random.
TEST(NumberFormatProperties, ExponentFormAgreesWithTheGeneralConversion) {
    std::vector<double> values;
    for (int e = -8; e <= 17; ++e) {
        const double power = std::pow(10.0, e);
        values.insert(values.end(), {power, std::nextafter(power, 0.0), std::nextafter(power, kInf)});
    }
    for (const double edge : {std::ldexp(1.0, -19), std::ldexp(1.0, -20), std::ldexp(1.0, 53),
                              std::ldexp(1.0, 52), 0.99999999999999999, 9.9999999999999995e-3}) {
        values.insert(values.end(), {edge, std::nextafter(edge, 0.0), std::nextafter(edge, kInf)});
    }
    // i + 0.25 and i + 0.75 with sixteen-digit i are exact ties at 17 digits.
    for (const double whole : {1e15, 1234567890123456.0, 4503599627370495.0, 8999999999999999.0}) {
        values.insert(values.end(), {whole + 0.25, whole + 0.75});
    }
    std::mt19937_64 random(20250602);
    std::uniform_int_distribution<int> exponent(-21, 54);
    for (int i = 0; i < 100'000; ++i) {
        const std::uint64_t fraction = random() & ((std::uint64_t{1} << 52) - 1);
        values.push_back(std::ldexp(std::bit_cast<double>(fraction | (std::uint64_t{1023} << 52)), exponent(random)));
    }
    for (const double value : values) {
        ASSERT_EQ(format_exponent17(value), reference_exponent17(value)) << std::format("{:a}", value);
        ASSERT_EQ(format_exponent17(-value), reference_exponent17(-value)) << std::format("{:a}", -value);
    }
}


// Where the values of a differential run come from; each source aims at a different way the
// exponent form could go wrong.
struct ValueSource {
    const char* name;
    std::vector<double> (*draw)(std::mt19937_64& random);
};

void PrintTo(const ValueSource& source, std::ostream* os) { *os << source.name; }

// A double with the given binary exponent and random fraction bits.
double with_exponent(std::mt19937_64& random, int binary_exponent) {
    const std::uint64_t fraction = random() & ((std::uint64_t{1} << 52) - 1);
    return std::bit_cast<double>(fraction | (static_cast<std::uint64_t>(1023 + binary_exponent) << 52));
}

// The value and its neighbours up to `steps` representable values away on either side.
void add_neighbourhood(std::vector<double>& values, double center, int steps) {
    values.push_back(center);
    double down = center;
    double up = center;
    for (int i = 0; i < steps; ++i) {
        down = std::nextafter(down, 0.0);
        up = std::nextafter(up, kInf);
        values.insert(values.end(), {down, up});
    }
}

const ValueSource kValueSources[] = {
    // Every binary exponent of [2^-19, 2^53) equally often, and just outside it.
    {"RandomAcrossTheExactRange",
     [](std::mt19937_64& random) {
         std::vector<double> values;
         std::uniform_int_distribution<int> exponent(-21, 53);
         for (int i = 0; i < 200'000; ++i) values.push_back(with_exponent(random, exponent(random)));
         return values;
     }},
    // Uniform in value over the margins' usual range.
    {"RandomMargins",
     [](std::mt19937_64& random) {
         std::vector<double> values;
         std::uniform_real_distribution<double> margin(0.0, 1.0);
         for (int i = 0; i < 50'000; ++i) values.push_back(margin(random));
         return values;
     }},
    // Any double at all, subnormals and the extremes included.
    {"RandomBitPatterns",
     [](std::mt19937_64& random) {
         std::vector<double> values;
         while (values.size() < 50'000) {
             const auto value = std::bit_cast<double>(random());
             if (std::isfinite(value)) values.push_back(value);
         }
         return values;
     }},
    // The decimal exponent changes at powers of ten.
    {"AroundPowersOfTen",
     [](std::mt19937_64&) {
         std::vector<double> values;
         for (int e = -8; e <= 17; ++e) add_neighbourhood(values, std::pow(10.0, e), 40);
         return values;
     }},
    // The binary exponent changes at powers of two: the ends of the exact range and the
    // places where the arithmetic needs more than one word.
    {"AroundPowersOfTwo",
     [](std::mt19937_64&) {
         std::vector<double> values;
         for (int e = -22; e <= 54; ++e) add_neighbourhood(values, std::ldexp(1.0, e), 8);
         return values;
     }},
    // Values with few significant digits: runs of zeros and nines in either half of the digits.
    {"ShortDecimals",
     [](std::mt19937_64& random) {
         std::vector<double> values;
         std::uniform_int_distribution<std::int64_t> whole(1, 99'999'999);
         std::uniform_int_distribution<int> halvings(0, 40);
         for (int i = 0; i < 20'000; ++i) {
             values.push_back(std::ldexp(static_cast<double>(whole(random)), -halvings(random)));
         }
         for (const double whole_value : {1e8, 99'999'999.0, 100'000'001.0, 999'999'999.0, 1e9, 1e16 / 3}) {
             add_neighbourhood(values, whole_value, 3);
         }
         return values;
     }},
};

class ExponentFormDifferential : public ::testing::TestWithParam<ValueSource> {};

// Every value, and its negation, is written as the standard library's general conversion writes
// it, reshaped.
TEST_P(ExponentFormDifferential, AgreesWithTheGeneralConversion) {
    std::mt19937_64 random(20250603);
    const std::vector<double> values = GetParam().draw(random);
    ASSERT_FALSE(values.empty());
    for (const double value : values) {
        ASSERT_EQ(format_exponent17(value), reference_exponent17(value)) << std::format("{:a}", value);
        ASSERT_EQ(format_exponent17(-value), reference_exponent17(-value)) << std::format("{:a}", -value);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, ExponentFormDifferential, ::testing::ValuesIn(kValueSources),
                         [](const ::testing::TestParamInfo<ValueSource>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tolsa
