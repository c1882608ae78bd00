// libFuzzer target over the kernel's text renderings: quoted text of arbitrary bytes, the three
// number formats of arbitrary doubles, and the certificate's canonical string and hash built from
// fuzzed fields. The first input byte picks the rendering, the rest feeds it.
//
// Every rendering is read back by a parser written here, independently of the kernel's writer,
// and compared with what went in; numbers are also compared with glibc's printf, which rounds
// the exact binary value. A failed check prints what differed and aborts: libFuzzer reports it as
// a crash and keeps the input.

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include "certificate.hpp"
#include "decision.hpp"
#include "number_format.hpp"
#include "quoted_text.hpp"
#include "records.hpp"
#include "utc_time.hpp"

namespace {

using namespace tolsa;

// Escapes the backslash along with the non-printable bytes, so the output is unambiguous: an input
// that really contains \x41 as four characters is shown as \x5cx41.
std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // Without this conversion a byte such as 0xC3 would be negative where char is signed, and
        // %02x would print it sign-extended as ffffffc3.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && u != '\\') {
            out.push_back(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        }
    }
    return out;
}

// Takes views that need not end in a NUL, so what is printed with an explicit length. The two
// values can hold arbitrary fuzzed bytes and go through printable first.
[[noreturn]] void fail(std::string_view what, std::string_view expected, std::string_view got) {
    std::fprintf(stderr, "\ncheck failed: %.*s\n  expected: %s\n  got:      %s\n", static_cast<int>(what.size()),
                 what.data(), printable(expected).c_str(), printable(got).c_str());
    // Keeps the [[noreturn]] promise. The default case in unquote relies on it, as nothing there
    // stops control from running on.
    std::abort();
}

// An ordinary function, not an assert, so it also runs in builds with NDEBUG. Its arguments are
// evaluated even when ok is true: a text.substr(pos, n) passed for the message needs pos <=
// text.size(), or it throws.
void check(bool ok, std::string_view what, std::string_view expected = {}, std::string_view got = {}) {
    if (!ok) fail(what, expected, got);
}

void check_equal(std::string_view what, std::string_view expected, std::string_view got) {
    if (expected != got) fail(what, expected, got);
}

// Compares bit patterns because == would accept -0.0 for 0.0. NaNs count as equal whatever their
// sign or payload, since the text "NaN" carries neither.
bool same_double(double a, double b) {
    return std::isnan(a) ? std::isnan(b) : std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Shows the value as an exact hexadecimal float and as raw bits: 1.0 becomes "0x1p+0
// (0x3ff0000000000000)". The longest result is 45 characters, so the buffer holds it.
std::string bits_text(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a (0x%016llx)", value,
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
    return buf;
}

// ---------------------------------------------------------------------------------------------
// UTF-8 and quoted text, read back.

void append_utf8(std::string& out, char32_t cp) {
    // Picks the shortest form by size, then puts six bits in each trailing byte: U+20AC becomes E2
    // 82 AC. Nothing here rejects surrogates or values past U+10FFFF; unquote does that before
    // calling.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at text[i] (a byte >= 0x80): the code point and its length, or
// nothing when the sequence is truncated, overlong, a surrogate or beyond U+10FFFF.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    // The count of leading one bits in the first byte gives the length, and the mask keeps its
    // payload bits. A continuation byte (0x80..0xBF) or a byte from 0xF8 up matches no branch and
    // cannot start a sequence.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // Must come before the loop, which reads up to text[i + length - 1]. The subtraction cannot
    // wrap because i is a valid index.
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = cp << 6 | (c & 0x3F);
    }
    // Indexed by length, hence the two unused entries in front. It catches overlong forms: C0 AF
    // decodes to 0x2F with length 2, which is below 0x80, so it is refused.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{cp, length};
}

// Escapes of invalid input bytes: U+DC00 + byte.
constexpr char32_t kInvalidByteFirst = 0xDC80;
// The range stands for the bytes 0x80..0xFF; lower bytes are ASCII and valid by themselves. All
// its values are surrogates, so they cannot be confused with the escape of a real code point.
constexpr char32_t kInvalidByteLast = 0xDCFF;

// Reads the quoted text that starts at text[pos] (an opening quote) and returns the bytes it
// stands for; pos moves past the closing quote. Checks on the way that only the defined escapes
// occur, that nothing is escaped that need not be and nothing left raw that must be escaped, and
// that the text is valid UTF-8.
std::string unquote(std::string_view text, std::size_t& pos) {
    check(pos < text.size() && text[pos] == '"', "quoted text opens with a double quote", "\"",
          text.substr(pos, 1));
    ++pos;
    std::string bytes;
    while (true) {
        // Runs before every read of text[pos] at the top of the loop. The loop has no other bound:
        // it ends at an unescaped closing quote or in a failed check.
        check(pos < text.size(), "quoted text has a closing quote", "\"", text);
        const auto c = static_cast<unsigned char>(text[pos]);
        // A quote seen here is the closing one, because an escaped quote is consumed together with
        // its backslash in the branch below.
        if (c == '"') {
            ++pos;
            return bytes;
        }
        if (c == '\\') {
            check(pos + 1 < text.size(), "an escape is complete", "", text);
            const char e = text[pos + 1];
            pos += 2;
            // Inside the switch, continue resumes the while loop, while the break of case 'u'
            // falls out to the code that reads the braces.
            switch (e) {
                case '"': bytes.push_back('"'); continue;
                case '\\': bytes.push_back('\\'); continue;
                case 't': bytes.push_back('\t'); continue;
                case 'r': bytes.push_back('\r'); continue;
                case 'n': bytes.push_back('\n'); continue;
                case '0': bytes.push_back('\0'); continue;
                case 'u': break;
                default: fail("only the defined escapes occur", "\\\" \\\\ \\t \\r \\n \\0 \\u{...}", text);
            }
            check(pos < text.size() && text[pos] == '{', "\\u is followed by a brace", "{", text);
            const std::size_t digits_begin = ++pos;
            while (pos < text.size() && ((text[pos] >= '0' && text[pos] <= '9') || (text[pos] >= 'a' && text[pos] <= 'f'))) {
                ++pos;
            }
            const std::string_view digits = text.substr(digits_begin, pos - digits_begin);
            check(!digits.empty() && digits.size() <= 6 && digits[0] != '0',
                  "\\u{} holds 1 to 6 lowercase hex digits without leading zeros", "", digits);
            check(pos < text.size() && text[pos] == '}', "\\u{ is closed by a brace", "}", text);
            ++pos;
            std::uint32_t cp = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), cp, 16);
            if (cp >= kInvalidByteFirst && cp <= kInvalidByteLast) {
                bytes.push_back(static_cast<char>(cp - 0xDC00));
                continue;
            }
            check(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF), "an escaped code point is a scalar value",
                  "", digits);
            // Pairs with the test on raw code points at the end of the loop. Between them a valid
            // non-ASCII code point has one accepted spelling: escaped if needs_unicode_escape
            // holds for it, raw if not.
            check(needs_unicode_escape(cp), "a code point is escaped only when it must be", "", digits);
            append_utf8(bytes, cp);
            continue;
        }
        if (c < 0x80) {
            // The quote and the backslash were handled above, so what passes here is printable
            // ASCII. Tabs, line ends and NUL have to appear as escapes.
            check(c >= 0x20 && c != 0x7F, "no raw ASCII control byte in quoted text", "", text.substr(pos, 1));
            bytes.push_back(static_cast<char>(c));
            ++pos;
            continue;
        }
        // c is at least 0x80 at this point, as decode_utf8 requires of the byte it starts from.
        const auto decoded = decode_utf8(text, pos);
        // Four bytes are enough for the message, since no UTF-8 sequence is longer.
        check(decoded.has_value(), "quoted text is valid UTF-8", "", text.substr(pos, 4));
        check(!needs_unicode_escape(decoded->first), "a code point that must be escaped is not left raw", "",
              text.substr(pos, decoded->second));
        bytes.append(text.substr(pos, decoded->second));
        pos += decoded->second;
    }
}

// Round trip: the kernel quotes the input, unquote reads it back, and the two byte strings must be
// identical. The appending form is then held to the result already checked.
void fuzz_quoted_text(std::string_view input) {
    const std::string quoted = quoted_text(input);
    std::size_t pos = 0;
    const std::string back = unquote(quoted, pos);
    // unquote stops at the first unescaped quote, so extra bytes after it would go unnoticed
    // without this comparison of positions.
    check(pos == quoted.size(), "nothing follows the closing quote", quoted, quoted.substr(0, pos));
    check_equal("quoted text reads back as its input", input, back);

    // The prefix holds a backslash and a quote so that an append that re-escaped or overwrote
    // existing content would show up.
    std::string appended = "prefix\\\"";
    append_quoted_text(appended, input);
    check_equal("append_quoted_text appends quoted_text", "prefix\\\"" + quoted, appended);
}

// ---------------------------------------------------------------------------------------------
// Numbers.

std::string printf_text(const char* format, int precision, double value) {
    // The first call only measures. A fixed buffer would not do: 1e308 has 309 digits before the
    // point, and the precision can add hundreds more. The format must take an int precision and
    // then a double.
    const int length = std::snprintf(nullptr, 0, format, precision, value);
    std::string out(static_cast<std::size_t>(length), '\0');
    // The extra byte is for the terminating NUL, which lands on the string's own terminator.
    std::snprintf(out.data(), out.size() + 1, format, precision, value);
    return out;
}

// Reads the whole text as a double; nothing when it is not one.
std::optional<double> read_double(std::string_view text) {
    // Both conditions matter. "1.5x" parses as 1.5 but stops before the x, and a number too large
    // for a double reports an error; either way the result is empty.
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The sign of a NaN is dropped, while that of an infinity is kept. The views refer to string
// literals, so callers may hold them freely.
std::optional<std::string_view> non_finite_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return std::nullopt;
}

// Returns true for empty text, so callers test the length or emptiness separately.
bool all_digits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The 17-digit form, "-d.dddddddddddddddde-d", read back to the exact double. Returns the end
// of the rendering that starts at text[pos].
std::size_t check_exponent17(std::string_view text, std::size_t pos, double value) {
    // Compares just as many characters as the special text has, because the rendering may sit
    // inside a longer text, as in "-inf|decision:".
    if (const auto special = non_finite_text(value)) {
        check_equal("a non-finite value's 17-digit form", *special, text.substr(pos, special->size()));
        return pos + special->size();
    }
    const std::size_t begin = pos;
    if (pos < text.size() && text[pos] == '-') ++pos;
    // The 18 characters are one digit, the point and sixteen digits. The length test stands first
    // so that the indexing after it stays in bounds.
    check(text.size() - pos >= 18 && all_digits(text.substr(pos, 1)) && text[pos + 1] == '.' &&
              all_digits(text.substr(pos + 2, 16)),
          "the 17-digit form has one digit, a point and sixteen digits", "d.dddddddddddddddd", text.substr(begin));
    pos += 18;
    check(pos < text.size() && text[pos] == 'e', "the 17-digit form has an exponent", "e", text.substr(begin));
    ++pos;
    // Accepts just a minus. A plus stays unread, leaves the exponent empty and so fails the check
    // below.
    if (pos < text.size() && text[pos] == '-') ++pos;
    const std::size_t exponent_begin = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    const std::string_view exponent = text.substr(exponent_begin, pos - exponent_begin);
    // Accepts e5, e-7 and e0 but not e05. Three digits suffice, as decimal exponents of doubles
    // run from -324 to 308.
    check(!exponent.empty() && exponent.size() <= 3 && (exponent[0] != '0' || exponent.size() == 1),
          "the exponent has no plus sign and no leading zeros", "", text.substr(begin, pos - begin));
    const std::string_view rendered = text.substr(begin, pos - begin);
    const auto back = read_double(rendered);
    check(back && same_double(*back, value), "the 17-digit form reads back as the same double", bits_text(value),
          rendered);

    // glibc's printf rounds the exact value to 17 digits too; only the exponent is written apart.
    std::string reference = printf_text("%.*e", 16, value);
    // Rewrites printf's exponent in the kernel's style. For 0.1 printf gives
    // 1.0000000000000001e-01, and the expected text becomes 1.0000000000000001e-1.
    const std::size_t e = reference.find('e');
    std::string_view digits = std::string_view(reference).substr(e + 1);
    std::string expected = reference.substr(0, e + 1);
    // printf writes a sign in every exponent. The minus is copied and a plus is dropped; the next
    // line then skips the sign in both cases, and the loop after it keeps at least one digit, so
    // e+00 ends as e0.
    if (digits[0] == '-') expected.push_back('-');
    digits.remove_prefix(1);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    expected.append(digits);
    check_equal("the 17-digit form matches printf's rounding", expected, rendered);
    return pos;
}

// Checks one value in three renderings: fixed point, 17 digits and shortest. The value is taken as
// raw bits so that NaNs, infinities, subnormals and both zeros can occur. The order of the reads
// from in decides what a saved input means, so changing it changes what existing corpus entries
// test.
void fuzz_numbers(FuzzedDataProvider& in) {
    const double value = std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
    // Mostly the few decimals messages use, sometimes up to the 1074 that subnormals need.
    const auto wide = in.ConsumeIntegral<std::uint8_t>();
    // Bytes below 200 give 0 to 19 decimals. From 200 up the steps are 20 wide and start below
    // zero: 200 gives -40, 201 gives -20, 202 gives 0 and 203 gives 20.
    const int decimals = wide < 200 ? wide % 20 : (wide - 200) * 20 - 40;

    // Fixed point: glibc's printf is exact and rounds ties to even in the default rounding mode.
    const std::string fixed = format_fixed(value, decimals);
    // Non-finite values bypass printf, which spells them differently, for example "nan". A
    // negative count is expected to act as 0 and must be clamped for printf, which treats a
    // negative precision as absent and would write six decimals.
    const auto special = non_finite_text(value);
    const std::string fixed_expected =
        special ? std::string(*special) : printf_text("%.*f", decimals < 0 ? 0 : decimals, value);
    // The decimals and the exact value go into the label because a failure otherwise prints just
    // the two renderings.
    check_equal("fixed point matches printf with " + std::to_string(decimals) + " decimals of " + bits_text(value),
                fixed_expected, fixed);
    std::string appended = "x";
    append_fixed(appended, value, decimals);
    check_equal("append_fixed appends format_fixed", "x" + fixed, appended);

    const std::string exponent = format_exponent17(value);
    // check_exponent17 accepts text that goes on after the number, so its returned end has to be
    // compared with the length here.
    check(check_exponent17(exponent, 0, value) == exponent.size(), "nothing follows the 17-digit form", "",
          exponent);
    appended = "x";
    append_exponent17(appended, value);
    check_equal("append_exponent17 appends format_exponent17", "x" + exponent, appended);

    const std::string plain = format_shortest_plain(value);
    // The checks below assume digits, so a non-finite value is finished once its text matches.
    if (special) {
        check_equal("a non-finite value's shortest form", *special, plain);
        return;
    }
    // Form: [-]digits[.digits], no leading zeros before the point but for a lone 0, no trailing
    // zeros after it, no exponent.
    std::string_view body = plain;
    if (!body.empty() && body[0] == '-') body.remove_prefix(1);
    // The lengths differ exactly when a minus was removed. signbit is used instead of value < 0 so
    // that -0.0 must come out with its sign.
    check(std::signbit(value) == (body.size() != plain.size()), "the shortest form is signed like the value",
          bits_text(value), plain);
    const std::size_t point = body.find('.');
    // Without a point, point is npos and substr yields the whole body.
    const std::string_view whole = body.substr(0, point);
    check(!whole.empty() && all_digits(whole) && (whole[0] != '0' || whole.size() == 1),
          "the whole part is digits without leading zeros", "", plain);
    // Joins the digits on both sides of the point so that significant ones can be counted across
    // it: "0.0012" becomes "00012".
    std::string significant(whole);
    if (point != std::string_view::npos) {
        const std::string_view fraction = body.substr(point + 1);
        check(!fraction.empty() && all_digits(fraction) && fraction.back() != '0',
              "the fraction is digits without trailing zeros", "", plain);
        significant.append(fraction);
    }
    const auto back = read_double(plain);
    check(back && same_double(*back, value), "the shortest form reads back as the same double", bits_text(value),
          plain);
    // Shortest: one significant digit fewer, correctly rounded, must not read back as the value.
    const std::size_t first = significant.find_first_not_of('0');
    const std::size_t last = significant.find_last_not_of('0');
    // Zeros at either end only place the decimal point and do not count: "00012" and "1200" both
    // have 2 significant digits. For zero both searches find nothing, and the count is 1.
    const std::size_t digit_count = first == std::string::npos ? 1 : last - first + 1;
    // 17 significant digits are enough to identify any double, so a shortest form cannot need
    // more.
    check(digit_count <= 17, "the shortest form has at most 17 significant digits", "", plain);
    if (digit_count > 1) {
        // %e prints one digit more than its precision, hence the minus 2. For 0.25 the count is 2,
        // the precision 0 and the text "2e-01", which reads back as 0.2 and so passes.
        const std::string shorter = printf_text("%.*e", static_cast<int>(digit_count) - 2, value);
        const auto shorter_back = read_double(shorter);
        // Rounding the largest double to fewer digits can go past the double range. read_double
        // then returns nothing, which counts as not reading back.
        check(!(shorter_back && same_double(*shorter_back, value)), "no shorter spelling reads back as the value",
              shorter, plain);
    }
}

// ---------------------------------------------------------------------------------------------
// Time stamps and the canonical string.

constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;

// C++ division truncates toward zero; this lowers the quotient by one when the division is inexact
// and the signs differ. floor_div(-1, 400) is -1, while floor_div(-400, 400) stays -1 without a
// correction. b must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The day count of a civil date for any 64-bit year: the Gregorian calendar repeats every 400
// years (146097 days), so the year is moved into the range std::chrono handles.
std::optional<std::int64_t> civil_days(std::int64_t year, unsigned month, unsigned day) {
    // Rounding down keeps year - cycles * 400 in 0..399 for negative years too, so in_cycle lies
    // in 2000..2399. Whole cycles preserve the leap year pattern.
    const std::int64_t cycles = floor_div(year, 400);
    const int in_cycle = static_cast<int>(year - cycles * 400) + 2000;
    const std::chrono::year_month_day date{std::chrono::year{in_cycle}, std::chrono::month{month},
                                           std::chrono::day{day}};
    // Refuses month 13 or February 30, which the conversion to sys_days below would not report.
    if (!date.ok()) return std::nullopt;
    // Takes off the five cycles that the year 2000 stands for. For 1970-01-01, cycles is 4 and the
    // date becomes 2370-01-01, day 146097; adding (4 - 5) * 146097 gives 0, the epoch.
    return std::chrono::sys_days{date}.time_since_epoch().count() + (cycles - 5) * 146'097;
}

// A time stamp split into its parts, either as read from text or as chosen by fuzzed_time. The
// year has 64 bits because the 800'000'000'000 days fuzzed_time allows are about 2.19 billion
// years, more than a 32-bit int holds.
struct Fields {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanos;
};

// Does no checking: the caller must have established that both positions exist and hold digits.
unsigned two_digits(std::string_view text, std::size_t pos) {
    return static_cast<unsigned>((text[pos] - '0') * 10 + (text[pos + 1] - '0'));
}

// Reads the RFC 3339 time stamp at text[pos]; pos moves past it.
Fields parse_rfc3339(std::string_view text, std::size_t& pos) {
    // begin and rest stay at the start of the time stamp for the messages while pos moves on.
    const std::size_t begin = pos;
    const std::string_view rest = text.substr(pos);
    Fields f{};
    bool negative = false;
    bool signed_year = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        signed_year = true;
        negative = rest[0] == '-';
        ++pos;
    }
    const std::size_t year_begin = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    const std::string_view year = text.substr(year_begin, pos - year_begin);
    // "2024", "-0044" and "+12345" pass; "12345" without a sign and "-00044" do not.
    check(signed_year ? year.size() >= 4 && (year.size() == 4 || year[0] != '0') : year.size() == 4,
          "the year has four digits, or a sign and four or more without leading zeros", "", rest.substr(0, 30));
    std::uint64_t magnitude = 0;
    std::from_chars(year.data(), year.data() + year.size(), magnitude);
    f.year = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    // "+2024" fails because that year needs no sign, and "-0000" fails because zero is not
    // negative. An unsigned year is within range by its four digits alone.
    check(!signed_year || (negative ? f.year < 0 : f.year > 9999),
          "a year carries a sign exactly when it is outside 0..9999", "", rest.substr(0, 30));
    const std::string_view tail = text.substr(pos);
    // The fixed piece is 15 characters long, and the offsets tested here are those two_digits
    // reads below, so this has to come first.
    check(tail.size() >= 15 && tail[0] == '-' && all_digits(tail.substr(1, 2)) && tail[3] == '-' &&
              all_digits(tail.substr(4, 2)) && tail[6] == 'T' && all_digits(tail.substr(7, 2)) && tail[9] == ':' &&
              all_digits(tail.substr(10, 2)) && tail[12] == ':' && all_digits(tail.substr(13, 2)),
          "the time stamp reads -MM-DDThh:mm:ss", "", rest.substr(0, 40));
    f.month = two_digits(tail, 1);
    f.day = two_digits(tail, 4);
    f.hour = two_digits(tail, 7);
    f.minute = two_digits(tail, 10);
    f.second = two_digits(tail, 13);
    // A leap second, written as 60, is refused. Month and day are not limited here; check_time
    // finds a date that does not exist through civil_days.
    check(f.hour < 24 && f.minute < 60 && f.second < 60, "the time of day is in range", "", rest.substr(0, 40));
    pos += 15;
    // Without a fraction, nanos keeps the 0 from the initialisation of f. Since ".000" is refused
    // below, whole seconds must be written without a fraction.
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t fraction_begin = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        const std::string_view fraction = text.substr(fraction_begin, pos - fraction_begin);
        // Also guards the next check, whose fraction.size() - 3 would wrap for a shorter fraction.
        check(fraction.size() == 3 || fraction.size() == 6 || fraction.size() == 9,
              "the fraction has 3, 6 or 9 digits", "", rest.substr(0, 40));
        // No shorter choice would have done: the last three digits are not all zero.
        check(fraction.substr(fraction.size() - 3) != "000", "the fraction is no longer than it needs", "",
              fraction);
        std::uint32_t value = 0;
        std::from_chars(fraction.data(), fraction.data() + fraction.size(), value);
        // Scales to nanoseconds by filling up to nine digits: ".250" is read as 250 and multiplied
        // by ten six times, giving 250'000'000. The largest result, 999'999'999, fits 32 bits.
        for (std::size_t n = fraction.size(); n < 9; ++n) value *= 10;
        f.nanos = value;
    }
    check(text.substr(pos, 6) == "+00:00", "the time stamp ends with +00:00", "+00:00", text.substr(begin));
    pos += 6;
    return f;
}

// The day and the nanoseconds into it that a time stamp stands for.
void check_time(const UtcTime& t, const Fields& f, std::string_view rendered) {
    // Compares as a day count plus nanoseconds, not field by field, so that the calendar
    // arithmetic is redone by civil_days on the text's own date.
    const auto days = civil_days(f.year, f.month, f.day);
    check(days.has_value(), "the time stamp's date exists", "", rendered);
    // Normalise the value the way the type documents it: the time of day carries into the date.
    const std::int64_t raw = t.since_midnight.count();
    // floor_div carries negative times into the previous day. With raw = -1 the day drops by one
    // and the nanoseconds become 86'399'999'999'999, the last of that day.
    const std::int64_t expected_days = t.day.time_since_epoch().count() + floor_div(raw, kNanosPerDay);
    const std::int64_t expected_nanos = raw % kNanosPerDay + (raw % kNanosPerDay < 0 ? kNanosPerDay : 0);
    // The cast makes the arithmetic 64 bits wide; a day has 86'400'000'000'000 nanoseconds, far
    // beyond 32 bits.
    const std::int64_t got_nanos =
        ((static_cast<std::int64_t>(f.hour) * 60 + f.minute) * 60 + f.second) * 1'000'000'000 + f.nanos;
    check(*days == expected_days && got_nanos == expected_nanos, "the time stamp stands for the time",
          std::to_string(expected_days) + " days + " + std::to_string(expected_nanos) + " ns",
          std::string(rendered) + " = " + std::to_string(*days) + " days + " + std::to_string(got_nanos) + " ns");
}

// Sets fields only in case 0, which tells fuzz_certificate whether it may compare the parsed parts
// one by one. In the other cases the caller's value is left alone and check_time does the
// comparison.
UtcTime fuzzed_time(FuzzedDataProvider& in, std::optional<Fields>& fields) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        // Days stop at 28 because every month has that many, so no combination drawn here needs a
        // carry.
        case 0: {
            // In-range fields come back unchanged.
            Fields f{in.ConsumeIntegral<int>(), in.ConsumeIntegralInRange(1u, 12u), in.ConsumeIntegralInRange(1u, 28u),
                     in.ConsumeIntegralInRange(0u, 23u), in.ConsumeIntegralInRange(0u, 59u),
                     in.ConsumeIntegralInRange(0u, 59u), in.ConsumeIntegralInRange(0u, 999'999'999u)};
            fields = f;
            return UtcTime::from_fields(static_cast<int>(f.year), f.month, f.day, f.hour, f.minute, f.second, f.nanos);
        }
        // Takes the parts unrestricted, so they need not match the ones rendered, and fields stays
        // unset.
        case 1:
            // Fields beyond their ranges carry over.
            return UtcTime::from_fields(in.ConsumeIntegral<int>(), in.ConsumeIntegral<unsigned>(),
                                        in.ConsumeIntegral<unsigned>(), in.ConsumeIntegral<unsigned>(),
                                        in.ConsumeIntegral<unsigned>(), in.ConsumeIntegral<unsigned>(),
                                        in.ConsumeIntegral<std::uint32_t>());
        case 2:
            // A 64-bit count of nanoseconds around the epoch spans roughly the years 1677 to 2262.
            return UtcTime::from(std::chrono::sys_time<std::chrono::nanoseconds>{
                std::chrono::nanoseconds{in.ConsumeIntegral<std::int64_t>()}});
        // The time of day may be negative or exceed a day, up to about 106'751 days either way,
        // which is what the normalisation in check_time is there for.
        default:
            // Hand-built: any day an int year reaches, any time of day.
            return UtcTime{std::chrono::sys_days{std::chrono::days{
                               in.ConsumeIntegralInRange<std::int64_t>(-800'000'000'000, 800'000'000'000)}},
                           std::chrono::nanoseconds{in.ConsumeIntegral<std::int64_t>()}};
    }
}

// The string can hold any bytes, including NUL and invalid UTF-8. The provider ends it early at a
// backslash followed by another character, so one input can feed several strings of varying
// length.
std::string fuzzed_text(FuzzedDataProvider& in, std::size_t max_length) {
    return in.ConsumeRandomLengthString(max_length);
}

double fuzzed_double(FuzzedDataProvider& in) {
    // Half the time a margin-like value, otherwise any bit pattern.
    if (in.ConsumeBool()) return in.ConsumeProbability<double>();
    // Reaches NaNs, infinities and subnormals, which the probability between 0 and 1 does not.
    return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
}

Decision fuzzed_decision(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return Certified{};
        case 1: {
            CertifiedWithWarning d;
            // A count of 0 is wanted too: it tests how an empty warning list is rendered.
            const int count = in.ConsumeIntegralInRange(0, 4);
            for (int i = 0; i < count; ++i) d.warnings.push_back(fuzzed_text(in, 40));
            return d;
        }
        case 2: return EscalateToHuman{fuzzed_text(in, 60)};
        default: return Blocked{fuzzed_text(in, 60)};
    }
}

// substr shortens at the end of the text, so a truncated text fails the comparison. pos advances
// after the match and therefore stays within the text, as the next substr requires.
void expect_literal(std::string_view text, std::size_t& pos, std::string_view literal) {
    check_equal("the canonical string continues with the expected piece", literal, text.substr(pos, literal.size()));
    pos += literal.size();
}

// Reads a decision text back and compares it with the decision.
void check_decision_text(std::string_view text, std::size_t& pos, const Decision& decision) {
    if (std::holds_alternative<Certified>(decision)) {
        // This also matches the start of "CertifiedWithWarning". Such a mix-up is caught by the
        // caller, which expects "|zone:" right after the decision.
        expect_literal(text, pos, "Certified");
    } else if (const auto* warned = std::get_if<CertifiedWithWarning>(&decision)) {
        expect_literal(text, pos, "CertifiedWithWarning { warnings: [");
        for (std::size_t i = 0; i < warned->warnings.size(); ++i) {
            // The separator goes between warnings, so an empty list must read "[] }".
            if (i > 0) expect_literal(text, pos, ", ");
            check_equal("a warning reads back", warned->warnings[i], unquote(text, pos));
        }
        expect_literal(text, pos, "] }");
    } else {
        const auto* escalated = std::get_if<EscalateToHuman>(&decision);
        expect_literal(text, pos, escalated ? "EscalateToHuman { reason: " : "Blocked { reason: ");
        // Relies on Blocked being the one alternative left; with a further one in the variant,
        // std::get would throw here.
        const std::string& reason = escalated ? escalated->reason : std::get<Blocked>(decision).reason;
        check_equal("a reason reads back", reason, unquote(text, pos));
        expect_literal(text, pos, " }");
    }
}

std::string digest_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The call sits inside the checked condition, so digest and length are used only after it has
    // succeeded.
    check(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1 && length == 32,
          "OpenSSL computes a SHA-256 digest");
    std::string out;
    // Two hex digits and the terminating NUL.
    char buf[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        out += buf;
    }
    return out;
}

// Draws a full set of fields, renders them with canonical_string, and reads the text back in its
// own order. Then it seals a certificate from the same fields and compares its hash, id and
// contents with that text and those inputs.
void fuzz_certificate(FuzzedDataProvider& in) {
    const std::string action_id = fuzzed_text(in, 48);
    const std::string agent_id = fuzzed_text(in, 48);
    std::optional<Fields> fields;
    const UtcTime decided_at = fuzzed_time(in, fields);
    Margins margins;
    const int channels = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < channels; ++i) {
        std::string name = fuzzed_text(in, 24);
        // A repeated name replaces the earlier margin, so margins can end up with fewer entries
        // than channels. The loops below therefore go over margins.
        margins.insert_or_assign(std::move(name), fuzzed_double(in));
    }
    const Decision decision = fuzzed_decision(in);
    const auto zone = static_cast<Zone>(in.ConsumeIntegralInRange(0, 2));
    // Indexed by the zone's numeric value, so both this table and the cast above depend on the
    // enumerators being 0, 1 and 2 in this order.
    static constexpr std::string_view kZoneNames[] = {"Safe", "Caution", "Danger"};

    const std::string canonical = canonical_string(action_id, agent_id, decided_at, margins, decision, zone);
    const std::string decision_piece = decision_text(decision);
    // Once the two strings are equal, the piecewise reading below vouches for both functions.
    check_equal("the canonical string of the decision text is the same",
                canonical, canonical_string_of_text(action_id, agent_id, decided_at, margins, decision_piece, zone));

    // Read the canonical string back piece by piece.
    std::size_t pos = 0;
    expect_literal(canonical, pos, "action:");
    // The ids stand in the text unquoted and may contain '|' or ':' themselves. They are therefore
    // matched whole against the known value, not found by searching for the next separator.
    expect_literal(canonical, pos, action_id);
    expect_literal(canonical, pos, "|agent:");
    expect_literal(canonical, pos, agent_id);
    expect_literal(canonical, pos, "|decided_at:");
    const std::size_t time_begin = pos;
    const Fields parsed = parse_rfc3339(canonical, pos);
    const std::string_view rendered_time = std::string_view(canonical).substr(time_begin, pos - time_begin);
    check_time(decided_at, parsed, rendered_time);
    if (fields) {
        check(parsed.year == fields->year && parsed.month == fields->month && parsed.day == fields->day &&
                  parsed.hour == fields->hour && parsed.minute == fields->minute &&
                  parsed.second == fields->second && parsed.nanos == fields->nanos,
              "in-range fields come back unchanged", "", rendered_time);
    }
    check_equal("decided_at is rfc3339 of the time", rfc3339(decided_at), rendered_time);
    // Channels in ascending unsigned byte order of their names.
    const std::string* previous = nullptr;
    for (const auto& [name, margin] : margins) {
        if (previous != nullptr) {
            // string_view compares chars as unsigned bytes, so 0xC3 sorts after 'z' even where
            // char is signed. The strict comparison also excludes a name that appears twice.
            check(std::string_view(*previous) < std::string_view(name), "channels are in byte order", *previous, name);
        }
        // Points into margins, which is not modified during the loop, so the address stays valid
        // for the next round.
        previous = &name;
        expect_literal(canonical, pos, "|channel:");
        expect_literal(canonical, pos, name);
        expect_literal(canonical, pos, ":");
        // The number has no fixed length, so the returned end becomes the position from which the
        // next piece is read.
        pos = check_exponent17(canonical, pos, margin);
    }
    expect_literal(canonical, pos, "|decision:");
    const std::size_t decision_begin = pos;
    check_decision_text(canonical, pos, decision);
    check_equal("the decision piece is the decision text", decision_piece,
                std::string_view(canonical).substr(decision_begin, pos - decision_begin));
    expect_literal(canonical, pos, "|zone:");
    expect_literal(canonical, pos, kZoneNames[static_cast<int>(zone)]);
    check(pos == canonical.size(), "nothing follows the zone", "", std::string_view(canonical).substr(pos));

    // The sealed certificate: its hash is the SHA-256 of the canonical string, its fields are the
    // ones that went in.
    CertificateBuilder builder(action_id, agent_id, decided_at);
    // The setters take their arguments by value and these are lvalues, so the builder gets copies
    // and the originals remain for the comparisons below.
    builder.with_margins(margins).decision(decision).zone(zone);
    // build is callable only on an rvalue because it moves the content out; builder is not used
    // after this.
    const Certificate cert = std::move(builder).build();
    const std::string hash = digest_hex(canonical);
    check_equal("sha256_hex matches OpenSSL's one-shot digest", hash, sha256_hex(canonical));
    check_equal("the certificate's hash covers the canonical string", hash, cert.deterministic_hash());
    check_equal("the certificate id is cert- and half the hash", "cert-" + hash.substr(0, 32), cert.certificate_id());
    check_equal("the sealed decision text", decision_piece, cert.decision_text());
    // Margins are left out here because a NaN margin would compare unequal to itself; they are
    // compared below with same_double.
    check(cert.action_id() == action_id && cert.agent_id() == agent_id && cert.decided_at() == decided_at &&
              cert.decision() == decision && cert.zone() == zone,
          "the certificate keeps its fields");
    // Names are unique in the map, so equal sizes plus finding each name below prove that the two
    // maps hold the same entries.
    check(cert.margins().size() == margins.size(), "the certificate keeps its margins");
    for (const auto& [name, margin] : margins) {
        const auto found = cert.margins().find(name);
        check(found != cert.margins().end() && same_double(found->second, margin), "the certificate keeps a margin",
              name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no byte to choose the rendering, and data[0] must not be read.
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    if (mode % 3 == 0) {
        // The text is taken straight from the input, not through a provider, so a saved input
        // holds exactly the tested bytes after the first. The view carries its length, so NUL
        // bytes are kept, and a one-byte input tests empty text.
        fuzz_quoted_text(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
        return 0;
    }
    FuzzedDataProvider in(data + 1, size - 1);
    if (mode % 3 == 1) {
        fuzz_numbers(in);
    } else {
        fuzz_certificate(in);
    }
    return 0;
}
