/*
 * Checks two ways of filling a Margins container: in bulk through from_reported, and by map-like
 * edits on a live object. Both are compared through entries_of, which copies the container in
 * iteration order, so an ordering mistake fails as surely as a wrong margin. The two differ on
 * repeated names: from_reported keeps the last margin, while the initializer list and emplace keep
 * the first.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "margins.hpp"

namespace tolsa {
namespace {

using Entries = std::vector<Margins::value_type>;

Entries entries_of(const Margins& margins) { return Entries(margins.begin(), margins.end()); }

struct ReportedCase {
    const char* label;
    Entries reported;  // evaluation order
    Entries expected;  // byte order, a repeated name keeping its last margin
};

// Test names and listings show the case's label, not the struct's bytes.
void PrintTo(const ReportedCase& c, std::ostream* out) { *out << c.label; }

// Replaces characters outside letters and digits with '_', because GoogleTest accepts no others in
// a parameterized test name: "empty name" becomes "empty_name". Labels must still differ after
// this, since duplicate test names are rejected. The cast matters because std::isalnum is
// undefined for negative char values.
std::string test_name_of(const char* label) {
    std::string name;
    for (const char* p = label; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

class FromReported : public ::testing::TestWithParam<ReportedCase> {};

TEST_P(FromReported, SortsByNameBytesAndTheLaterOfEqualNamesWins) {
    const auto& c = GetParam();
    std::vector<Margins::Reported> reports;
    for (const auto& [name, margin] : c.reported) reports.push_back({name, margin});
    EXPECT_EQ(entries_of(Margins::from_reported(reports)), c.expected) << c.label;
}

Entries many_reported() {
    // More than a handful, descending, every name twice: exercises the bulk sort.
    Entries out;
    for (int round = 0; round < 2; ++round) {
        for (int i = 40; i >= 1; --i) out.emplace_back("ch" + std::to_string(100 + i), round + i / 100.0);
    }
    return out;
}

// Only the second round survives, hence 1 + i / 100.0: ch101 is reported as 0.01, then as 1.01.
// Numbers 101 to 140 all have three digits, so byte order matches counting order.
Entries many_expected() {
    Entries out;
    for (int i = 1; i <= 40; ++i) out.emplace_back("ch" + std::to_string(100 + i), 1 + i / 100.0);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromReported,
    ::testing::Values(
        ReportedCase{"empty", {}, {}},
        ReportedCase{"agentic order",
                     {{"budget", 0.65}, {"rate_limit", 0.76}, {"scope", 0.8}, {"reversibility", 0.7},
                      {"data_sensitivity", 0.9}},
                     {{"budget", 0.65}, {"data_sensitivity", 0.9}, {"rate_limit", 0.76},
                      {"reversibility", 0.7}, {"scope", 0.8}}},
        ReportedCase{"bytes, not letters",
                     {{"rate_limit", 0.1}, {"a", 0.2}, {"\xC3\xA9t\xC3\xA9", 0.3}, {"rate", 0.4}, {"Z", 0.5}},
                     {{"Z", 0.5}, {"a", 0.2}, {"rate", 0.4}, {"rate_limit", 0.1}, {"\xC3\xA9t\xC3\xA9", 0.3}}},
        ReportedCase{"repeated names, apart and adjacent",
                     {{"b", 0.1}, {"a", 0.2}, {"b", 0.3}, {"a", 0.4}, {"a", 0.5}, {"c", 0.6}},
                     {{"a", 0.5}, {"b", 0.3}, {"c", 0.6}}},
        ReportedCase{"empty name", {{"x", 0.1}, {"", 0.2}}, {{"", 0.2}, {"x", 0.1}}},
        ReportedCase{"many", many_reported(), many_expected()}),
    [](const auto& info) { return test_name_of(info.param.label); });

TEST(Margins, MapLikeEditsKeepByteOrderAndOneEntryPerName) {
    Margins margins{{"rate", 0.5}, {"budget", 0.7}, {"rate", 0.9}};  // the first of a repeat stays
    EXPECT_EQ(entries_of(margins), (Entries{{"budget", 0.7}, {"rate", 0.5}}));

    // A refused emplace must leave the margin alone: "rate" is still 0.5 in the listing below.
    EXPECT_FALSE(margins.emplace("rate", 0.1).second);
    EXPECT_TRUE(margins.emplace("rate_limit", 0.2).second);
    margins.insert_or_assign("budget", 0.3);
    margins["aaa"] = 0.4;
    EXPECT_EQ(entries_of(margins), (Entries{{"aaa", 0.4}, {"budget", 0.3}, {"rate", 0.5}, {"rate_limit", 0.2}}));

    EXPECT_TRUE(margins.contains("rate"));
    // "rat" is a prefix of a stored name, so lookup has to compare whole names.
    EXPECT_FALSE(margins.contains("rat"));
    EXPECT_EQ(margins.find("zzz"), margins.end());
    EXPECT_EQ(margins.at("rate_limit"), 0.2);
    EXPECT_THROW(std::ignore = margins.at("missing"), std::out_of_range);
}

}  // namespace
}  // namespace tolsa
