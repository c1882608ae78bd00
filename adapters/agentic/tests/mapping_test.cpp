/*
 * Checks how an action's deltas become the seven-entry state vector. Entries 0 to 3 hold the
 * spend, its limit, the action count and its limit, all from the adapter's own record. Entries 4
 * to 6 hold three scores that start at 1.0 and take the target value of the last delta whose
 * dimension name matches exactly. A table of cases drives the mapping test, and a separate test
 * hands the mapped vector to the channels to show that clamping happens there.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter.hpp"
#include "double_match.hpp"
#include "proposed_action.hpp"

namespace tolsa::agentic {
namespace {

using testing::same_double;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row gives the deltas and the three scores expected from them; the accounts need no fields
// because they are the same for every row. The label becomes part of the test name, so it must be
// unique and use only letters, digits and underscores.
struct MappingCase {
    const char* label;
    std::vector<StateDelta> deltas;
    double scope;
    double reversibility;
    double sensitivity;
};

class MapActionTest : public ::testing::TestWithParam<MappingCase> {};

// The accounts always come from the record, whatever the deltas say; only the three scores move.
TEST_P(MapActionTest, ScoresFollowLastMatchingDelta) {
    const MappingCase& c = GetParam();
    // Limits 80 and 20, spend 12 and one action are four different numbers, so two entries in
    // swapped positions would show.
    AgenticDomainAdapter adapter(80.0, 20.0);
    adapter.record_spend(12.0);
    adapter.record_action();
    const ProposedAction action("act", "agent", c.deltas);

    const auto state = adapter.map_action_to_state(action);
    ASSERT_TRUE(state.has_value());
    // Stops the test on a wrong size, since the lines below index up to entry 6.
    ASSERT_EQ(state->size(), 7U);
    EXPECT_EQ((*state)[0], 12.0);
    EXPECT_EQ((*state)[1], 80.0);
    EXPECT_EQ((*state)[2], 1.0);
    EXPECT_EQ((*state)[3], 20.0);
    // A plain equality check would fail the row that expects NaN, because NaN never equals itself.
    EXPECT_TRUE(same_double((*state)[4], c.scope));
    EXPECT_TRUE(same_double((*state)[5], c.reversibility));
    EXPECT_TRUE(same_double((*state)[6], c.sensitivity));
}

// Each delta reads name, old value, new value: 0.9 to 0.25 must give 0.25. The name with an
// explicit length of 12 keeps its trailing zero byte; built from a plain literal it would end at
// 11 characters and match scope_score.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapActionTest,
    ::testing::Values(
        MappingCase{"no_deltas", {}, 1.0, 1.0, 1.0},
        MappingCase{"scope_ignores_from_value", {{"scope_score", 0.9, 0.25}}, 0.25, 1.0, 1.0},
        MappingCase{"all_three",
                    {{"sensitivity_score", 0, 0.3},
                     {"reversibility_score", 0, 0.2},
                     {"scope_score", 0, 0.1}},
                    0.1, 0.2, 0.3},
        MappingCase{"later_delta_wins",
                    {{"scope_score", 0, 0.2}, {"reversibility_score", 0, 0.4},
                     {"scope_score", 0, 0.9}},
                    0.9, 0.4, 1.0},
        MappingCase{"case_differs", {{"Scope_score", 0, 0.2}, {"SCOPE_SCORE", 0, 0.2}}, 1.0, 1.0,
                    1.0},
        MappingCase{"near_names_ignored",
                    {{"scope", 0, 0.2}, {"scope_score ", 0, 0.2}, {"scope_scor", 0, 0.2},
                     {std::string("scope_score\0", 12), 0, 0.2}},
                    1.0, 1.0, 1.0},
        MappingCase{"account_dimensions_ignored",
                    {{"current_spend", 0, 500.0}, {"budget_limit", 0, 1.0},
                     {"current_rate", 0, 49.0}, {"max_rate", 0, 1.0}},
                    1.0, 1.0, 1.0},
        MappingCase{"out_of_range_kept_unclamped",
                    {{"scope_score", 0, 1.7}, {"reversibility_score", 0, -0.3},
                     {"sensitivity_score", 0, kNaN}},
                    1.7, -0.3, kNaN}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return info.param.label; });

TEST(MapActionTest, ChannelsClampWhatMappingKeeps) {
    const AgenticDomainAdapter adapter;
    const ProposedAction action("act", "agent",
                                {{"scope_score", 0, 1.7}, {"reversibility_score", 0, -0.3}});
    const auto state = adapter.map_action_to_state(action);
    ASSERT_TRUE(state.has_value());
    const ChannelList channels = adapter.constraint_channels().value();
    // Channel 2 answers for entry 4 and channel 3 for entry 5: 1.7 comes out as 1.0 and -0.3 as
    // 0.0.
    EXPECT_EQ(channels[2]->evaluate(*state).value(), 1.0);
    EXPECT_EQ(channels[3]->evaluate(*state).value(), 0.0);
    // The vector itself still holds the raw scores after the channels have read it.
    EXPECT_EQ((*state)[4], 1.7);
    EXPECT_EQ((*state)[5], -0.3);
}

}  // namespace
}  // namespace tolsa::agentic
