/*
 * Tests the two channel kinds directly and the sets of channels the adapter hands out. One group
 * compares the owned channels from constraint_channels with the shared ones from lent_channels, in
 * kind, order, names and results. Another builds channels at arbitrary indices to pin down where
 * names stop. The last two suites feed state vectors to evaluate, including short, empty, NaN and
 * infinite ones. The adapter's accounts play no part in the margins, since a channel sees only the
 * vector it is given.
 */
#include <cstddef>
#include <limits>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "adapter.hpp"
#include "double_match.hpp"
#include "limit_channel.hpp"
#include "score_channel.hpp"

namespace tolsa::agentic {
namespace {

using testing::same_double;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Adding 1 to this index wraps to 0, which makes it the hardest input for the bounds checks.
constexpr std::size_t kHugeIndex = std::numeric_limits<std::size_t>::max();

// A channel carries its index and nothing else; the texts live in a shared table.
static_assert(sizeof(LimitChannel) == sizeof(void*) + sizeof(std::size_t));
// The pointer-sized part is the vtable pointer. Another data member in the channel or its base
// would stop the build here.
static_assert(sizeof(ScoreChannel) == sizeof(void*) + sizeof(std::size_t));

struct ChannelSpec {
    std::string name;
    bool is_limit;
    std::size_t index;
    std::vector<std::string> dimensions;
};

// Position matters as well as content: the lent set is compared with this one entry by entry
// further down.
TEST(AgenticChannelsTest, FiveChannelsInEvaluationOrder) {
    const std::vector<ChannelSpec> expected = {
        {"budget", true, 0, {"current_spend", "budget_limit"}},
        {"rate_limit", true, 2, {"current_rate", "max_rate"}},
        {"scope", false, 4, {"scope_score"}},
        {"reversibility", false, 5, {"reversibility_score"}},
        {"data_sensitivity", false, 6, {"sensitivity_score"}},
    };
    const AgenticDomainAdapter adapter;
    const ChannelList channels = adapter.constraint_channels().value();
    ASSERT_EQ(channels.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        const ConstraintChannel& channel = *channels[i];
        EXPECT_EQ(channel.name(), expected[i].name);
        EXPECT_EQ(channel.dimension_names(), expected[i].dimensions);
        if (expected[i].is_limit) {
            // The list holds base pointers, so the cast both proves the concrete kind and gives
            // access to index(), which the base interface is not used for here.
            const auto* limit = dynamic_cast<const LimitChannel*>(&channel);
            ASSERT_NE(limit, nullptr);
            EXPECT_EQ(limit->index(), expected[i].index);
        } else {
            const auto* score = dynamic_cast<const ScoreChannel*>(&channel);
            ASSERT_NE(score, nullptr);
            EXPECT_EQ(score->index(), expected[i].index);
        }
    }
}

TEST(AgenticChannelsTest, LentChannelsAreTheMadeOnesInKindIndexAndOrder) {
    const AgenticDomainAdapter adapter;
    const ChannelList made = adapter.constraint_channels().value();
    const auto lent = adapter.lent_channels();
    ASSERT_TRUE(lent.has_value());
    ASSERT_EQ(lent->size(), made.size());
    // The second state mixes special values: a zero limit gives 0.0 although the amount is NaN, -3
    // against an infinite limit gives 1.0, and a score of -0.0 keeps its sign through the clamp.
    // The third ends before the scores, so those read as neutral while both overspent limits clamp
    // to 0.0. On the empty state all five channels return 1.0.
    const std::vector<StateVector> states = {
        {10.0, 100.0, 5.0, 50.0, 0.7, 0.6, 0.5},
        {kNaN, 0.0, -3.0, kInf, kNaN, -0.0, 2.0},
        {150.0, 100.0, 60.0, 50.0},
        {},
    };
    for (std::size_t i = 0; i < made.size(); ++i) {
        const ConstraintChannel& own = *made[i];
        const ConstraintChannel& shared = *(*lent)[i];
        SCOPED_TRACE(own.name());
        // Applied to references of a polymorphic type, typeid yields the dynamic type, so a limit
        // channel cannot stand in for a score channel.
        EXPECT_EQ(typeid(shared), typeid(own));
        EXPECT_EQ(shared.name(), own.name());
        EXPECT_EQ(shared.dimension_names(), own.dimension_names());
        for (const StateVector& state : states) {
            EXPECT_TRUE(same_double(shared.evaluate(state).value(), own.evaluate(state).value()));
        }
    }
    // Every adapter lends the same set.
    const AgenticDomainAdapter other(5.0, 1.0);
    // Equal data pointers mean the same static array, even though this adapter has different
    // limits.
    EXPECT_EQ(other.lent_channels()->data(), lent->data());
}

TEST(AgenticChannelsTest, EveryCallBuildsNewChannels) {
    const AgenticDomainAdapter adapter;
    ChannelList first = adapter.constraint_channels().value();
    const ChannelList second = adapter.constraint_channels().value();
    // Both lists are still alive while the addresses are collected, so a freed address cannot be
    // reused and hide a repeat; two lists of five must give ten.
    std::set<const ConstraintChannel*> seen;
    for (const auto& c : first) seen.insert(c.get());
    for (const auto& c : second) seen.insert(c.get());
    EXPECT_EQ(seen.size(), 10U);
    // Channels outlive both the list they came in and the adapter's later state.
    first.clear();
    // Each list owns its channels, so clearing the first leaves this one usable.
    EXPECT_EQ(second[0]->name(), "budget");
}

TEST(AgenticChannelsTest, ChannelsReadTheVectorNotTheAdapter) {
    AgenticDomainAdapter adapter;
    const ChannelList channels = adapter.constraint_channels().value();
    // Were the record consulted, the budget margin would be 0.1; the vector's 10 of 100 gives 0.9.
    adapter.record_spend(90.0);
    const StateVector state{10.0, 100.0, 5.0, 50.0, 0.7, 0.6, 0.5};
    const std::vector<double> expected{0.9, 0.9, 0.7, 0.6, 0.5};
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto margin = channels[i]->evaluate(state);
        ASSERT_TRUE(margin.has_value());
        EXPECT_TRUE(same_double(*margin, expected[i])) << channels[i]->name();
    }
}

// Dimension names of channels at any index: as far as the state layout reaches, and none (and no
// channel name) past its end, however large the index.
struct DimensionCase {
    const char* label;
    bool is_limit;
    std::size_t index;
    std::vector<std::string> dimensions;
    std::string name;
};

std::string dimension_case_name(const ::testing::TestParamInfo<DimensionCase>& info) {
    return info.param.label;
}

class ChannelDimensionsTest : public ::testing::TestWithParam<DimensionCase> {};

// Both kinds share the lookup in IndexedChannel and differ only in asking for two names or one.
TEST_P(ChannelDimensionsTest, NamesStopAtTheEndOfTheLayout) {
    const DimensionCase& c = GetParam();
    if (c.is_limit) {
        const LimitChannel channel(c.index);
        EXPECT_EQ(channel.dimension_names(), c.dimensions);
        EXPECT_EQ(channel.name(), c.name);
    } else {
        const ScoreChannel channel(c.index);
        EXPECT_EQ(channel.dimension_names(), c.dimensions);
        EXPECT_EQ(channel.name(), c.name);
    }
}

using Names = std::vector<std::string>;

// At index 6 only one position is left, so a limit channel gets one name instead of two. From 7
// on, the index test fails before kStateSize - index_ is computed, which would wrap for larger
// indices. The channel name depends on the index alone, so a limit channel at 5 is called
// reversibility.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelDimensionsTest,
    ::testing::Values(
        DimensionCase{"limit_in_layout", true, 2, Names{"current_rate", "max_rate"}, "rate_limit"},
        DimensionCase{"limit_at_second_to_last", true, 5,
                      Names{"reversibility_score", "sensitivity_score"}, "reversibility"},
        DimensionCase{"limit_at_last_position", true, 6, Names{"sensitivity_score"},
                      "data_sensitivity"},
        DimensionCase{"limit_just_past_the_end", true, 7, Names{}, ""},
        DimensionCase{"limit_far_past_the_end", true, 1000, Names{}, ""},
        DimensionCase{"limit_at_second_largest_index", true, kHugeIndex - 1, Names{}, ""},
        DimensionCase{"limit_at_largest_index", true, kHugeIndex, Names{}, ""},
        DimensionCase{"score_at_last_position", false, 6, Names{"sensitivity_score"},
                      "data_sensitivity"},
        DimensionCase{"score_just_past_the_end", false, 7, Names{}, ""},
        DimensionCase{"score_at_largest_index", false, kHugeIndex, Names{}, ""}),
    dimension_case_name);

// Shared by the limit and score suites; the expected value is compared through same_double because
// it may be NaN.
struct EvalCase {
    const char* label;
    std::size_t index;
    std::vector<double> state;
    double expected;
};

std::string eval_case_name(const ::testing::TestParamInfo<EvalCase>& info) {
    return info.param.label;
}

class LimitChannelTest : public ::testing::TestWithParam<EvalCase> {};

TEST_P(LimitChannelTest, MarginIsRemainingShareOfLimit) {
    const EvalCase& c = GetParam();
    const auto margin = LimitChannel(c.index).evaluate(c.state);
    ASSERT_TRUE(margin.has_value());
    EXPECT_TRUE(same_double(*margin, c.expected));
}

// With 10 of 50 actions at index 2 the margin is 1 - 0.2 = 0.8. An amount of 120 against 100 gives
// -0.2 and clamps to 0.0, while -10 gives 1.1 and clamps to 1.0. When the vector ends after the
// amount, the limit counts as 1.0, so 0.5 leaves 0.5 and 3.0 leaves 0.0. For the largest index,
// the test on the index itself comes first, so the wrapped successor is not used to read a limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimitChannelTest,
    ::testing::Values(
        EvalCase{"nothing_spent", 0, {0.0, 100.0}, 1.0},
        EvalCase{"spent_forty", 0, {40.0, 100.0}, 0.6},
        EvalCase{"overspent_clamps_to_zero", 0, {120.0, 100.0}, 0.0},
        EvalCase{"refund_clamps_to_one", 0, {-10.0, 100.0}, 1.0},
        EvalCase{"ten_of_fifty_actions", 2, {0.0, 100.0, 10.0, 50.0, 1.0}, 0.8},
        EvalCase{"zero_limit", 0, {0.0, 0.0}, 0.0},
        EvalCase{"negative_limit_beats_negative_amount", 0, {-10.0, -1.0}, 0.0},
        EvalCase{"nan_limit_passes_through", 0, {0.0, kNaN}, kNaN},
        EvalCase{"nan_amount_passes_through", 0, {kNaN, 100.0}, kNaN},
        EvalCase{"infinite_limit", 0, {5.0, kInf}, 1.0},
        EvalCase{"infinite_amount_and_limit", 0, {kInf, kInf}, kNaN},
        EvalCase{"missing_limit_counts_as_one", 0, {0.5}, 0.5},
        EvalCase{"missing_limit_with_large_amount", 2, {0.0, 0.0, 3.0}, 0.0},
        EvalCase{"empty_vector", 0, {}, 1.0},
        EvalCase{"index_past_end", 2, {40.0, 100.0}, 1.0},
        EvalCase{"largest_index_does_not_wrap", kHugeIndex, {0.5, 2.0}, 1.0}),
    eval_case_name);

class ScoreChannelTest : public ::testing::TestWithParam<EvalCase> {};

TEST_P(ScoreChannelTest, MarginIsClampedScore) {
    const EvalCase& c = GetParam();
    const auto margin = ScoreChannel(c.index).evaluate(c.state);
    ASSERT_TRUE(margin.has_value());
    EXPECT_TRUE(same_double(*margin, c.expected));
}

// Scores of 1.7 and -0.3 clamp to 1.0 and 0.0, and minus infinity also becomes 0.0. NaN fails both
// clamp comparisons and comes back unchanged. An index beyond the vector gives 1.0 whatever the
// entries before it hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScoreChannelTest,
    ::testing::Values(EvalCase{"in_range", 4, {0, 0, 0, 0, 0.25, 1, 1}, 0.25},
                      EvalCase{"reads_own_index", 6, {0, 0, 0, 0, 0.25, 0.5, 0.75}, 0.75},
                      EvalCase{"above_one", 4, {0, 0, 0, 0, 1.7, 1, 1}, 1.0},
                      EvalCase{"below_zero", 4, {0, 0, 0, 0, -0.3, 1, 1}, 0.0},
                      EvalCase{"minus_infinity", 0, {-kInf}, 0.0},
                      EvalCase{"nan_passes_through", 0, {kNaN}, kNaN},
                      EvalCase{"short_vector_is_neutral", 5, {0.1, 0.2}, 1.0},
                      EvalCase{"empty_vector_is_neutral", 4, {}, 1.0},
                      EvalCase{"largest_index", kHugeIndex, {0.3}, 1.0}),
    eval_case_name);

}  // namespace
}  // namespace tolsa::agentic
