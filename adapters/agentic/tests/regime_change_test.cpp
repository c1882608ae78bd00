/*
 * Checks when a proposed state is flagged as a change of regime. The amounts used come from
 * entries 0 and 2 of the proposed vector and the limits from the adapter's constructor, and one
 * exhausted limit is enough to flag. An amount that is absent or NaN raises no flag by itself,
 * whereas a limit that is zero, negative or NaN does. Every row runs against two different
 * baselines and must give the same answer.
 */
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "adapter.hpp"

namespace tolsa::agentic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RegimeCase {
    const char* label;
    double budget_limit;
    double rate_limit;
    std::vector<double> proposed;
    bool expected;
};

class RegimeChangeTest : public ::testing::TestWithParam<RegimeCase> {};

TEST_P(RegimeChangeTest, FlagsWhenLessThanATenthOfALimitRemains) {
    const RegimeCase& c = GetParam();
    // Nothing is recorded on this adapter, so any usage that raises a flag must come from the
    // proposed vector.
    const AgenticDomainAdapter adapter(c.budget_limit, c.rate_limit);
    // The current state is never read: a baseline far past both limits changes nothing.
    const std::vector<double> current{1e9, 1.0, 1e9, 1.0, 0.0, 0.0, 0.0};
    // The result is an expected bool, and an error equals neither true nor false, so this also
    // checks that the call succeeded.
    EXPECT_EQ(adapter.detect_regime_change(current, c.proposed), c.expected);
    // The empty baseline has no entry to read at all.
    EXPECT_EQ(adapter.detect_regime_change({}, c.proposed), c.expected);
    // So certification need not build one.
    EXPECT_FALSE(adapter.regime_check_reads_baseline());
}

// Spend 89 of 100 leaves 0.11 and passes, while rate 48 of 50 leaves 0.04 and flags with only
// three entries present. In the row with ignored limits, 10 of 10.5 would leave under 0.05, but
// against the record's 100 it leaves 0.9. The zero limits flag even with an empty vector, so they
// are judged without any amount.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegimeChangeTest,
    ::testing::Values(
        // 1 - 90/100 rounds to just below 0.1.
        RegimeCase{"spend_90_of_100", 100.0, 50.0, {90.0, 100.0, 0.0, 50.0, 1, 1, 1}, true},
        RegimeCase{"spend_89_of_100", 100.0, 50.0, {89.0, 100.0, 0.0, 50.0, 1, 1, 1}, false},
        RegimeCase{"rate_45_of_50", 100.0, 50.0, {0.0, 100.0, 45.0, 50.0, 1, 1, 1}, true},
        RegimeCase{"rate_44_of_50", 100.0, 50.0, {0.0, 100.0, 44.0, 50.0, 1, 1, 1}, false},
        RegimeCase{"empty_vector", 100.0, 50.0, {}, false},
        RegimeCase{"spend_only", 100.0, 50.0, {95.0}, true},
        RegimeCase{"too_short_for_rate", 100.0, 50.0, {0.0, 100.0}, false},
        RegimeCase{"three_entries_reach_rate", 100.0, 50.0, {0.0, 0.0, 48.0}, true},
        // Entries 1 and 3 of the vector are not limits; the record's limits are.
        RegimeCase{"vector_limits_ignored", 100.0, 50.0, {10.0, 10.5, 5.0, 5.2, 1, 1, 1}, false},
        RegimeCase{"nan_spend_is_no_flag", 100.0, 50.0, {kNaN, 100.0, 0.0, 50.0}, false},
        RegimeCase{"nan_rate_still_flags_budget", 100.0, 50.0, {99.0, 100.0, kNaN, 50.0}, true},
        RegimeCase{"zero_budget", 0.0, 50.0, {}, true},
        RegimeCase{"negative_budget", -5.0, 50.0, {0.0, 0.0, 0.0, 50.0}, true},
        RegimeCase{"nan_budget", kNaN, 50.0, {0.0, 0.0, 0.0, 50.0}, true},
        RegimeCase{"zero_rate_limit", 100.0, 0.0, {}, true},
        RegimeCase{"negative_rate_limit", 100.0, -1.0, {0.0, 100.0, 0.0, -1.0}, true},
        RegimeCase{"nan_rate_limit", 100.0, kNaN, {0.0, 100.0, 0.0, 50.0}, true},
        RegimeCase{"infinite_limits", kInf, kInf, {1e300, 0.0, 1e300, 0.0}, false}),
    [](const ::testing::TestParamInfo<RegimeCase>& info) { return info.param.label; });

}  // namespace
}  // namespace tolsa::agentic
