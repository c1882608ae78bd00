/*
 * Checks the adapter's bookkeeping without certification: how recorded spend and actions move the
 * two counters, how those reach the state vector, and how utilization follows from them. The plain
 * tests drive one adapter through a sequence of calls, so the order of those calls matters. The
 * parameterized suite builds a new adapter per case, so no spend carries over between rows.
 * Results that may be NaN are compared with same_double, since NaN is unequal even to itself.
 */
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "adapter.hpp"
#include "double_match.hpp"

namespace tolsa::agentic {
namespace {

using testing::same_double;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(AgenticAccountingTest, NewRecordHasZeroCountersAndGivenLimits) {
    const AgenticDomainAdapter defaults;
    EXPECT_EQ(defaults.current_spend, 0.0);
    EXPECT_EQ(defaults.budget_limit, 100.0);
    EXPECT_EQ(defaults.current_rate, 0.0);
    EXPECT_EQ(defaults.rate_limit, 50.0);
    EXPECT_EQ(defaults.budget_utilization(), 0.0);
    EXPECT_EQ(defaults.domain_name(), "agentic");
    EXPECT_EQ(defaults.current_state(),
              (StateVector{0.0, 100.0, 0.0, 50.0, 1.0, 1.0, 1.0}));

    // Limits are stored unvalidated, in the order the constructor takes them.
    const AgenticDomainAdapter odd(-5.0, kNaN);
    EXPECT_EQ(odd.current_spend, 0.0);
    EXPECT_EQ(odd.budget_limit, -5.0);
    EXPECT_EQ(odd.current_rate, 0.0);
    EXPECT_TRUE(same_double(odd.rate_limit, kNaN));
}

TEST(AgenticAccountingTest, SpendAccumulatesAndNaNSticks) {
    AgenticDomainAdapter adapter;
    adapter.record_spend(40.0);
    // A negative amount acts as a refund: 40 - 15 leaves 25.
    adapter.record_spend(-15.0);
    EXPECT_EQ(adapter.current_spend, 25.0);
    adapter.record_spend(kNaN);
    // NaN plus 10 is still NaN, so a later ordinary amount cannot restore the counter.
    adapter.record_spend(10.0);
    EXPECT_TRUE(same_double(adapter.current_spend, kNaN));
    EXPECT_EQ(adapter.budget_limit, 100.0);
    EXPECT_EQ(adapter.current_rate, 0.0);
}

TEST(AgenticAccountingTest, ActionsCountUpAndResetLeavesSpend) {
    AgenticDomainAdapter adapter;
    adapter.record_spend(7.5);
    for (int i = 0; i < 3; ++i) {
        adapter.record_action();
    }
    EXPECT_EQ(adapter.current_rate, 3.0);
    adapter.reset_rate_window();
    EXPECT_EQ(adapter.current_rate, 0.0);
    adapter.record_action();
    EXPECT_EQ(adapter.current_rate, 1.0);
    EXPECT_EQ(adapter.current_spend, 7.5);
    EXPECT_EQ(adapter.rate_limit, 50.0);
}

TEST(AgenticAccountingTest, CurrentStateFollowsEveryAccountingCall) {
    AgenticDomainAdapter adapter(80.0, 20.0);
    adapter.record_spend(12.0);
    EXPECT_EQ(adapter.current_state(), (StateVector{12.0, 80.0, 0.0, 20.0, 1.0, 1.0, 1.0}));
    adapter.record_action();
    adapter.record_action();
    EXPECT_EQ(adapter.current_state(), (StateVector{12.0, 80.0, 2.0, 20.0, 1.0, 1.0, 1.0}));
    adapter.reset_rate_window();
    // 12 - 2 gives 10 in the first entry, while the reset has already returned the third to 0.0.
    adapter.record_spend(-2.0);
    EXPECT_EQ(adapter.current_state(), (StateVector{10.0, 80.0, 0.0, 20.0, 1.0, 1.0, 1.0}));
}

struct UtilizationCase {
    const char* label;
    double budget_limit;
    double spend;
    double expected;
};

class BudgetUtilizationTest : public ::testing::TestWithParam<UtilizationCase> {};

TEST_P(BudgetUtilizationTest, ComputesCappedShareOfBudget) {
    const UtilizationCase& c = GetParam();
    AgenticDomainAdapter adapter(c.budget_limit, 50.0);
    // The counter starts at 0.0, so one call makes it equal to the case's spend, infinities
    // included.
    adapter.record_spend(c.spend);
    EXPECT_TRUE(same_double(adapter.budget_utilization(), c.expected));
}

// A limit of 0 or below returns 1.0 before any division, even after a spend of -20. A NaN limit
// fails that test, and fmin then picks 1.0 over the NaN ratio; infinity over infinity ends the
// same way. With no floor, -30 of 100 stays at -0.3.
INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetUtilizationTest,
    ::testing::Values(UtilizationCase{"unspent", 100.0, 0.0, 0.0},
                      UtilizationCase{"partly_spent", 100.0, 40.0, 0.4},
                      UtilizationCase{"exactly_spent", 100.0, 100.0, 1.0},
                      UtilizationCase{"overspent_caps_at_one", 100.0, 150.0, 1.0},
                      UtilizationCase{"zero_limit", 0.0, 0.0, 1.0},
                      UtilizationCase{"zero_limit_with_refund", 0.0, -20.0, 1.0},
                      UtilizationCase{"negative_limit", -5.0, 0.0, 1.0},
                      UtilizationCase{"negative_spend_not_floored", 100.0, -30.0, -0.3},
                      UtilizationCase{"nan_limit", kNaN, 10.0, 1.0},
                      UtilizationCase{"nan_spend", 100.0, kNaN, 1.0},
                      UtilizationCase{"infinite_limit", kInf, 50.0, 0.0},
                      UtilizationCase{"infinite_spend_and_limit", kInf, kInf, 1.0},
                      UtilizationCase{"minus_infinite_spend", 100.0, -kInf, -kInf}),
    [](const ::testing::TestParamInfo<UtilizationCase>& info) { return info.param.label; });

}  // namespace
}  // namespace tolsa::agentic
