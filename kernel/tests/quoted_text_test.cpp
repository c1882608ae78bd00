/*
 * Pins down how quoted_text, append_quoted_text and needs_unicode_escape render bytes as quoted,
 * escaped text. Tables of input and expected output cover ASCII, Unicode and malformed UTF-8, and
 * they share one parameterised test. A property test then runs quoted_text over short byte strings
 * and looks for invalid or repeated output. The last tests check needs_unicode_escape on its own:
 * a rule rebuilt from Unicode data files on the machine gives the expected answer for each code
 * point, and the comparison is skipped when those files are absent or their version differs from
 * utf8proc's.
 */
#include "quoted_text.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tolsa {
namespace {

// One row of the tables below. The label becomes part of the test name, so it must be unique
// within its suite and use only letters and digits. The input is a std::string because it may hold
// a NUL byte.
struct QuoteCase {
    const char* label;
    std::string input;
    std::string inner;  // the expected text between the quotes
};

class QuotedText : public ::testing::TestWithParam<QuoteCase> {};

// The outer quotes are added here, so a row's inner text leaves them out; an empty input must
// therefore give exactly two quote characters.
TEST_P(QuotedText, Escapes) { EXPECT_EQ(quoted_text(GetParam().input), "\"" + GetParam().inner + "\""); }

// Passed to each instantiation as its name generator, so a failure shows the row's label instead
// of its index.
std::string label(const ::testing::TestParamInfo<QuoteCase>& info) { return info.param.label; }

// The Nul row passes a length of 3 because building the string from a plain literal would stop at
// the zero byte. BackslashU shows why a backslash is doubled: input that already looks like an
// escape stays distinguishable from a real one.
INSTANTIATE_TEST_SUITE_P(
    Ascii, QuotedText,
    ::testing::Values(QuoteCase{"Empty", "", ""},
                      QuoteCase{"Printable", " ~Hello, world!", " ~Hello, world!"},
                      QuoteCase{"SingleQuoteKept", "it's 'x'", "it's 'x'"},
                      QuoteCase{"DoubleQuote", "say \"hi\"", "say \\\"hi\\\""},
                      QuoteCase{"Backslash", "a\\b", "a\\\\b"},
                      QuoteCase{"TabCrLf", "\t\r\n", "\\t\\r\\n"},
                      QuoteCase{"Nul", std::string("a\0b", 3), "a\\0b"},
                      QuoteCase{"Escape", "\x1b[0m", "\\u{1b}[0m"},
                      QuoteCase{"OtherControls", "\x01\x1f\x0b", "\\u{1}\\u{1f}\\u{b}"},
                      QuoteCase{"Delete", "\x7f", "\\u{7f}"},
                      QuoteCase{"BackslashU", "\\u{1b}", "\\\\u{1b}"}),
    label);

INSTANTIATE_TEST_SUITE_P(
    Unicode, QuotedText,
    ::testing::Values(QuoteCase{"LatinKept", "\u00e9t\u00e9", "\u00e9t\u00e9"},
                      QuoteCase{"CjkKept", "\u4e2d\u6587", "\u4e2d\u6587"},
                      QuoteCase{"EmojiKept", "\U0001F600", "\U0001F600"},
                      QuoteCase{"EmojiModifierKept", "\U0001F44D\U0001F3FB\U0001F3FF", "\U0001F44D\U0001F3FB\U0001F3FF"},
                      QuoteCase{"ReplacementCharacterKept", "\ufffd", "\ufffd"},
                      QuoteCase{"SpacingMarkKept", "\u0915\u0903", "\u0915\u0903"},
                      QuoteCase{"CombiningAccent", "e\u0301", "e\\u{301}"},
                      QuoteCase{"VariationSelector", "\u2764\ufe0f", "\u2764\\u{fe0f}"},
                      QuoteCase{"ExtendingSpacingMark", "\u0995\u09be", "\u0995\\u{9be}"},
                      QuoteCase{"ExtendingLetter", "\uff76\uff9e", "\uff76\\u{ff9e}"},
                      QuoteCase{"C1Control", "\u0085", "\\u{85}"},
                      QuoteCase{"NoBreakSpace", "a\u00a0b", "a\\u{a0}b"},
                      QuoteCase{"IdeographicSpace", "\u3000", "\\u{3000}"},
                      QuoteCase{"Separators", "\u2028\u2029", "\\u{2028}\\u{2029}"},
                      QuoteCase{"Format", "\u00ad\u200b\u200d\ufeff", "\\u{ad}\\u{200b}\\u{200d}\\u{feff}"},
                      QuoteCase{"Tag", "\U000E0001", "\\u{e0001}"},
                      QuoteCase{"PrivateUse", "\ue000\U000F0000", "\\u{e000}\\u{f0000}"},
                      QuoteCase{"Unassigned", "\u0378", "\\u{378}"},
                      QuoteCase{"Noncharacters", "\uffff\U0010FFFF", "\\u{ffff}\\u{10ffff}"},
                      QuoteCase{"Mixed", "a\"\u00e9\\\u0301\n", "a\\\"\u00e9\\\\\\u{301}\\n"}),
    label);

// Bytes that do not belong to well-formed UTF-8 are escaped one by one as U+DC00 + byte, and
// decoding resumes at the next byte.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, QuotedText,
    ::testing::Values(QuoteCase{"LoneContinuation", "\x80", "\\u{dc80}"},
                      QuoteCase{"ByteFF", "a\xff" "b", "a\\u{dcff}b"},
                      QuoteCase{"TruncatedAtEnd", "\xc3", "\\u{dcc3}"},
                      QuoteCase{"TruncatedBeforeAscii", "\xc3" "a", "\\u{dcc3}a"},
                      QuoteCase{"TruncatedThreeByte", "\xe2\x82", "\\u{dce2}\\u{dc82}"},
                      QuoteCase{"TruncatedFourByte", "\xf0\x9f\x98" "x", "\\u{dcf0}\\u{dc9f}\\u{dc98}x"},
                      QuoteCase{"InvalidThenValid", "\xe2\x28\xa1\xe2\x82\xac", "\\u{dce2}(\\u{dca1}\u20ac"},
                      QuoteCase{"OverlongTwoByte", "\xc0\xaf", "\\u{dcc0}\\u{dcaf}"},
                      QuoteCase{"OverlongThreeByte", "\xe0\x80\xaf", "\\u{dce0}\\u{dc80}\\u{dcaf}"},
                      QuoteCase{"OverlongFourByte", "\xf0\x8f\xbf\xbf", "\\u{dcf0}\\u{dc8f}\\u{dcbf}\\u{dcbf}"},
                      QuoteCase{"EncodedSurrogate", "\xed\xa0\x80", "\\u{dced}\\u{dca0}\\u{dc80}"},
                      QuoteCase{"AboveMaximum", "\xf4\x90\x80\x80", "\\u{dcf4}\\u{dc90}\\u{dc80}\\u{dc80}"},
                      QuoteCase{"LeadF5", "\xf5\x80", "\\u{dcf5}\\u{dc80}"},
                      QuoteCase{"LargestValid", "\xf4\x8f\xbf\xbd", "\\u{10fffd}"},
                      QuoteCase{"SmallestFourByte", "\xf0\x90\x80\x80", "\U00010000"}),
    label);

// Text already in the string must survive, and each call adds its own pair of quotes. The second
// call, with empty text, therefore contributes just the last two quote characters.
TEST(AppendQuotedText, AppendsToExistingText) {
    std::string out = "reason: ";
    append_quoted_text(out, "a\"b");
    append_quoted_text(out, "");
    EXPECT_EQ(out, "reason: \"a\\\"b\"\"\"");
}

// Walks the text one code point at a time; empty text counts as valid.
bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t code_point = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(p, remaining, &code_point);
        // utf8proc_iterate returns the number of bytes it read, or a negative error code. Stopping
        // at zero as well guarantees that the loop advances on every round.
        if (n <= 0) return false;
        p += n;
        remaining -= n;
    }
    return true;
}

// Every input of up to two bytes: the rendering is valid UTF-8, and no two inputs share one,
// so nothing is lost, whatever the bytes.
TEST(QuotedTextProperties, ValidAndDistinctForAllShortInputs) {
    // Holds every rendering so far; insert reports false in its second member when two inputs give
    // the same text.
    std::unordered_set<std::string> seen;
    // The empty string, 256 one-byte strings and 65,536 two-byte strings make 65,793 inputs.
    std::vector<std::string> inputs{""};
    for (int a = 0; a < 256; ++a) {
        inputs.emplace_back(1, static_cast<char>(a));
        for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    for (const std::string& input : inputs) {
        const std::string out = quoted_text(input);
        ASSERT_TRUE(is_valid_utf8(out)) << out;
        ASSERT_TRUE(seen.insert(out).second) << out;
    }
}

// General categories and Grapheme_Extend of every code point, read from the Unicode data files.
struct UnicodeTables {
    // Taken from the header line of DerivedCoreProperties.txt; stays empty if no such line is
    // found.
    std::string version;
    // Indexed by code point, like grapheme_extend.
    std::vector<std::array<char, 2>> category;  // "Cn" where UnicodeData.txt lists nothing
    std::vector<bool> grapheme_extend;
};

// One past the last code point, U+10FFFF, so it serves both as table size and as exclusive loop
// bound.
constexpr char32_t kCodePoints = 0x110000;

// Returns a view into the caller's text. Dropping a trailing carriage return lets files with CRLF
// line ends parse too.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Reads hex digits without a prefix and stops at the first other character. Text that does not
// start with a hex digit gives 0.
char32_t parse_hex(std::string_view s) {
    std::uint32_t value = 0;
    std::from_chars(s.data(), s.data() + s.size(), value, 16);
    return value;
}

// Keeps empty fields, so n separators give n + 1 fields and even an empty line gives one. The
// views point into the line and are valid only while it is unchanged.
std::vector<std::string_view> split(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t end = line.find(separator, start);
        fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return fields;
        start = end + 1;
    }
}

// Gives nullopt when either file cannot be opened, which lets the caller skip instead of fail.
std::optional<UnicodeTables> load_unicode_tables(const std::filesystem::path& dir) {
    std::ifstream unicode_data(dir / "UnicodeData.txt");
    std::ifstream core_properties(dir / "DerivedCoreProperties.txt");
    if (!unicode_data || !core_properties) return std::nullopt;

    UnicodeTables tables;
    tables.category.assign(kCodePoints, {'C', 'n'});
    tables.grapheme_extend.assign(kCodePoints, false);

    std::string line;
    // Carries the start of a range from its First line to the Last line that follows.
    char32_t range_first = 0;
    while (std::getline(unicode_data, line)) {
        const auto fields = split(line, ';');
        if (fields.size() < 3) continue;
        const char32_t cp = parse_hex(fields[0]);
        const std::array<char, 2> category{fields[2][0], fields[2][1]};
        // Large blocks are listed as two lines only. For Hangul syllables, AC00 with ", First>" is
        // remembered, then D7A3 with ", Last>" fills all 11,172 entries between them, both ends
        // included.
        if (fields[1].ends_with(", First>")) {
            range_first = cp;
            continue;
        }
        const char32_t first = fields[1].ends_with(", Last>") ? range_first : cp;
        for (char32_t c = first; c <= cp; ++c) tables.category[c] = category;
    }

    while (std::getline(core_properties, line)) {
        if (tables.version.empty() && line.starts_with("# DerivedCoreProperties-")) {
            const std::size_t start = line.find('-') + 1;
            tables.version = line.substr(start, line.find(".txt") - start);
        }
        // Cuts the trailing comment; without a '#', find gives npos and the whole line is kept.
        // Pure comment lines become one empty field and are skipped below.
        const auto fields = split(std::string_view(line).substr(0, line.find('#')), ';');
        if (fields.size() < 2 || trim(fields[1]) != "Grapheme_Extend") continue;
        const std::string_view range = trim(fields[0]);
        // For "0300..036F" the dots are at 4, so the ends are read from "0300" and "036F". A
        // single code point has no dots and is its own last.
        const std::size_t dots = range.find("..");
        const char32_t first = parse_hex(range.substr(0, dots));
        const char32_t last = dots == std::string_view::npos ? first : parse_hex(range.substr(dots + 2));
        for (char32_t c = first; c <= last; ++c) tables.grapheme_extend[c] = true;
    }
    return tables;
}

TEST(NeedsUnicodeEscape, MatchesUnicodeDataForEveryCodePoint) {
    const std::optional<UnicodeTables> tables = load_unicode_tables("/usr/share/unicode");
    if (!tables) GTEST_SKIP() << "Unicode data files not found in /usr/share/unicode";
    const std::string library_version = utf8proc_unicode_version();
    // A later Unicode version assigns code points that were "Cn" before, so comparing different
    // versions would report differences that are not errors.
    if (tables->version != library_version) {
        GTEST_SKIP() << "Unicode data files are version " << tables->version << " but utf8proc implements "
                     << library_version;
    }
    // U+0301 is a known member. Without this check, a file that parsed to nothing would leave the
    // table all false and cause a flood of mismatches.
    ASSERT_TRUE(tables->grapheme_extend[0x0301]) << "Grapheme_Extend not read";

    std::size_t mismatches = 0;
    std::ostringstream first_mismatches;
    for (char32_t cp = 0; cp < kCodePoints; ++cp) {
        const std::string_view category(tables->category[cp].data(), 2);
        // Of the space separators only the ordinary space U+0020 counts as printable.
        const bool not_printable = category == "Cc" || category == "Cf" || category == "Cs" || category == "Co" ||
                                   category == "Cn" || category == "Zl" || category == "Zp" ||
                                   (category == "Zs" && cp != U' ');
        // These four are "Cc" but have the short forms \t, \r, \n and \0, so the function must
        // answer false for them. U+0001 has no short form and must give true.
        const bool short_escape = cp == U'\t' || cp == U'\r' || cp == U'\n' || cp == 0;
        const bool expected = (not_printable || tables->grapheme_extend[cp]) && !short_escape;
        if (needs_unicode_escape(cp) != expected) {
            // Counts every mismatch but describes only the first 20, which keeps the failure
            // message readable.
            if (++mismatches <= 20) {
                first_mismatches << std::hex << " U+" << static_cast<std::uint32_t>(cp) << " (" << category
                                 << (tables->grapheme_extend[cp] ? ", Grapheme_Extend" : "") << ")";
            }
        }
    }
    EXPECT_EQ(mismatches, 0u) << "first:" << first_mismatches.str();
}

// Values past U+10FFFF are not code points, yet the function must still answer true, from the
// first such value to the largest 32-bit one.
TEST(NeedsUnicodeEscape, BeyondTheCodeSpace) {
    EXPECT_TRUE(needs_unicode_escape(0x110000));
    EXPECT_TRUE(needs_unicode_escape(0xFFFFFFFF));
}

}  // namespace
}  // namespace tolsa
