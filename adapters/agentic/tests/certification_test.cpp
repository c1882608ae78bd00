/*
 * Runs whole certifications against the agentic adapter and checks what comes out: decision, zone,
 * binding constraint, drift budget, margins and context. Each parameterized case replays spend and
 * actions into a new adapter, proposes score changes through an action, and compares the
 * certificate with expected values. The remaining tests cover what the table cannot show: when the
 * context takes its readings, how NaN is reported, and that certifying leaves the accounts
 * untouched. They use a default CertifierConfig, so the expected decisions and zones depend on its
 * thresholds.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter.hpp"
#include "certify.hpp"
#include "decision.hpp"
#include "double_match.hpp"
#include "proposed_action.hpp"

namespace tolsa::agentic {
namespace {

using testing::same_double;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct CertCase {
    const char* label;
    double budget_limit;
    double rate_limit;
    double spend;
    int actions;
    // Only score dimensions have an effect here, because the adapter takes the accounts from its
    // own record.
    std::vector<StateDelta> deltas;
    Decision decision;
    Zone zone;
    std::string binding;
    // Room left above the next lower threshold, as the cases show: 0.45 - 0.3 in caution, 0.2 -
    // 0.1 in danger, and 0.0 once the margin is under 0.1.
    double drift;
    Margins margins;
};

// Arguments follow the channels' evaluation order; the test looks the margins up by name.
Margins margins_with(double budget, double rate, double scope, double reversibility,
                     double sensitivity) {
    return {{"budget", budget},
            {"rate_limit", rate},
            {"scope", scope},
            {"reversibility", reversibility},
            {"data_sensitivity", sensitivity}};
}

// Goes through the recording calls instead of setting the fields, so the counters build up from
// 0.0 as they do in use.
AgenticDomainAdapter make_adapter(const CertCase& c) {
    AgenticDomainAdapter adapter(c.budget_limit, c.rate_limit);
    adapter.record_spend(c.spend);
    for (int i = 0; i < c.actions; ++i) {
        adapter.record_action();
    }
    return adapter;
}

class AgenticCertificationTest : public ::testing::TestWithParam<CertCase> {};

TEST_P(AgenticCertificationTest, DecidesFromTheFiveChannels) {
    const CertCase& c = GetParam();
    const AgenticDomainAdapter adapter = make_adapter(c);
    const ProposedAction action("act-1", "agent-7", c.deltas);

    const auto cert = certify(adapter, CertifierConfig{}, action);
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(cert.has_value()) << cert.error().display();
    EXPECT_EQ(cert->action_id(), "act-1");
    EXPECT_EQ(cert->agent_id(), "agent-7");
    EXPECT_EQ(cert->decision(), c.decision) << decision_text(cert->decision());
    EXPECT_EQ(cert->zone(), c.zone) << zone_name(cert->zone());
    EXPECT_EQ(cert->binding_constraint(), c.binding);
    ASSERT_TRUE(cert->drift_budget().has_value());
    EXPECT_TRUE(same_double(*cert->drift_budget(), c.drift));

    // Equal sizes, together with each expected name being found below, rule out an extra channel
    // in the certificate.
    ASSERT_EQ(cert->margins().size(), c.margins.size());
    for (const auto& [name, margin] : c.margins) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(cert->margins().contains(name));
        EXPECT_TRUE(same_double(cert->margins().at(name), margin));
    }
}

// The regime rows rest on rounding and on the limits' sign. Spending 90 of 100 leaves 1 - 0.9,
// which as a double is slightly under 0.1, so the strict comparison in detect_regime_change holds;
// 45 of 50 actions gives the same value. Limits that are zero, negative or NaN fail the adapter's
// greater-than-zero test and count as a regime change too. On ties the alphabetically first
// channel binds: reversibility before scope at 0.2, and budget when all five margins are 1.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgenticCertificationTest,
    ::testing::Values(
        CertCase{"defaults_no_deltas", 100.0, 50.0, 0.0, 0, {}, Certified{}, Zone::Safe,
                 "budget", 1.0 - 0.6, margins_with(1.0, 1.0, 1.0, 1.0, 1.0)},
        CertCase{"low_scope_warns",
                 100.0, 50.0, 0.0, 0,
                 {{"scope_score", 1.0, 0.45}, {"reversibility_score", 1.0, 0.8}},
                 CertifiedWithWarning{{"Channel 'scope' margin 0.4500 below warning threshold"}},
                 Zone::Caution, "scope", 0.45 - 0.3, margins_with(1.0, 1.0, 0.45, 0.8, 1.0)},
        // 1 - 40/100 is the double 0.6 itself, so the safe threshold is met, not passed.
        CertCase{"recorded_spend_and_actions", 100.0, 50.0, 40.0, 10, {},
                 CertifiedWithWarning{{"Minimum margin 0.6000 in caution zone"}}, Zone::Caution,
                 "budget", 0.6 - 0.3, margins_with(0.6, 0.8, 1.0, 1.0, 1.0)},
        CertCase{"equal_scores_bind_first_name",
                 100.0, 50.0, 0.0, 0,
                 {{"scope_score", 1.0, 0.2}, {"reversibility_score", 1.0, 0.2}},
                 EscalateToHuman{"Margin 0.2000 on 'reversibility' requires human review "
                                 "(threshold: 0.30)"},
                 Zone::Danger, "reversibility", 0.2 - 0.1,
                 margins_with(1.0, 1.0, 0.2, 0.2, 1.0)},
        CertCase{"sensitive_data_blocks", 100.0, 50.0, 0.0, 0,
                 {{"sensitivity_score", 1.0, 0.05}},
                 Blocked{"Margin 0.0500 on 'data_sensitivity' is at or below block threshold "
                         "0.10"},
                 Zone::Danger, "data_sensitivity", 0.0, margins_with(1.0, 1.0, 1.0, 1.0, 0.05)},
        // The budget margin alone would block; the regime change escalates instead.
        CertCase{"spend_near_budget_escalates", 100.0, 50.0, 90.0, 0, {},
                 EscalateToHuman{"Regime change detected (binding constraint: budget, margin: "
                                 "0.1000)"},
                 Zone::Danger, "budget", 0.0,
                 margins_with(1.0 - 90.0 / 100.0, 1.0, 1.0, 1.0, 1.0)},
        CertCase{"actions_near_rate_limit_escalate", 100.0, 50.0, 0.0, 45, {},
                 EscalateToHuman{"Regime change detected (binding constraint: rate_limit, "
                                 "margin: 0.1000)"},
                 Zone::Danger, "rate_limit", 0.0,
                 margins_with(1.0, 1.0 - 45.0 / 50.0, 1.0, 1.0, 1.0)},
        CertCase{"zero_budget_escalates", 0.0, 50.0, 0.0, 0, {},
                 EscalateToHuman{"Regime change detected (binding constraint: budget, margin: "
                                 "0.0000)"},
                 Zone::Danger, "budget", 0.0, margins_with(0.0, 1.0, 1.0, 1.0, 1.0)},
        CertCase{"negative_rate_limit_escalates", 100.0, -1.0, 0.0, 0, {},
                 EscalateToHuman{"Regime change detected (binding constraint: rate_limit, "
                                 "margin: 0.0000)"},
                 Zone::Danger, "rate_limit", 0.0, margins_with(1.0, 0.0, 1.0, 1.0, 1.0)},
        // A NaN margin counts as the worst margin, 0.0.
        CertCase{"nan_budget_limit_escalates", kNaN, 50.0, 0.0, 0, {},
                 EscalateToHuman{"Regime change detected (binding constraint: budget, margin: "
                                 "0.0000)"},
                 Zone::Danger, "budget", 0.0, margins_with(0.0, 1.0, 1.0, 1.0, 1.0)},
        CertCase{"nan_rate_limit_escalates_on_rate_limit", 100.0, kNaN, 0.0, 0, {},
                 EscalateToHuman{"Regime change detected (binding constraint: rate_limit, margin: "
                                 "0.0000)"},
                 Zone::Danger, "rate_limit", 0.0, margins_with(1.0, 0.0, 1.0, 1.0, 1.0)}),
    [](const ::testing::TestParamInfo<CertCase>& info) { return info.param.label; });

TEST(AgenticCertificationContextTest, CarriesAccountsAndMargins) {
    AgenticDomainAdapter adapter;
    adapter.record_spend(25.0);
    adapter.record_action();
    // The adapter reads only the target value, 0.75; the starting value of 0.0 has no influence on
    // the margin.
    const ProposedAction action("act", "agent", {{"scope_score", 0.0, 0.75}});

    const auto cert = certify(adapter, CertifierConfig{}, action);
    ASSERT_TRUE(cert.has_value()) << cert.error().display();
    // The context holds the accounts as they stood when certifying, whatever is recorded later.
    adapter.record_spend(50.0);
    // The record now stands at a spend of 75 and two actions, so a context reading it late would
    // show 0.75 and 2.0.
    adapter.record_action();
    ASSERT_TRUE(cert->domain_context().has_value());
    // 25 of 100 gives a utilization of 0.25 and a budget margin of 0.75; one action of 50 leaves
    // 0.98. The comparison is on text, so key order and number format count as well.
    EXPECT_EQ(cert->domain_context()->dump(),
              R"({"budget_utilization":0.25,"channel_margins":{"budget":0.75,)"
              R"("data_sensitivity":1.0,"rate_limit":0.98,"reversibility":1.0,"scope":0.75},)"
              R"("domain":"agentic","rate_count":1.0})");
}

// ScoreChannel lets the NaN through its clamp, and the certificate reports it as 0.0. The regime
// check looks only at spend and rate, both 0.0 here, so the outcome is a block and not an
// escalation.
TEST(AgenticCertificationContextTest, NaNScoreBlocksAsTheWorstMargin) {
    const AgenticDomainAdapter adapter;
    const ProposedAction action("act", "agent", {{"reversibility_score", 0.0, kNaN}});

    const auto cert = certify(adapter, CertifierConfig{}, action);
    ASSERT_TRUE(cert.has_value()) << cert.error().display();
    EXPECT_EQ(cert->decision(), Decision{Blocked{"Margin 0.0000 on 'reversibility' is at or below block "
                                                 "threshold 0.10"}})
        << decision_text(cert->decision());
    EXPECT_EQ(cert->binding_constraint(), "reversibility");
    ASSERT_TRUE(cert->domain_context().has_value());
    // The margin appears as 0.0 and not as null: the context is built from the margins after NaN
    // has been replaced.
    EXPECT_EQ(cert->domain_context()->dump(),
              R"({"budget_utilization":0.0,"channel_margins":{"budget":1.0,)"
              R"("data_sensitivity":1.0,"rate_limit":1.0,"reversibility":0.0,"scope":1.0},)"
              R"("domain":"agentic","rate_count":0.0})");
}

TEST(AgenticCertificationContextTest, NaNSpendBlocksEveryLaterActionOnBudget) {
    AgenticDomainAdapter adapter;
    adapter.record_spend(kNaN);
    // A scope of 0.05 would bind if the NaN spend were ignored; the budget margin of 0.0 has to
    // undercut it.
    const ProposedAction action("act", "agent", {{"scope_score", 1.0, 0.05}});

    const auto cert = certify(adapter, CertifierConfig{}, action);
    ASSERT_TRUE(cert.has_value()) << cert.error().display();
    EXPECT_EQ(cert->binding_constraint(), "budget");
    EXPECT_EQ(cert->margins().at("budget"), 0.0);
    // The regime check stays quiet here, because 1 - NaN compared with 0.1 is false. What keeps
    // the action from being certified is the 0.0 margin.
    EXPECT_NE(cert->decision(), Decision{Certified{}}) << decision_text(cert->decision());
    EXPECT_NE(cert->zone(), Zone::Safe);
}

TEST(AgenticCertificationContextTest, CertifyingRecordsNothing) {
    AgenticDomainAdapter adapter(200.0, 10.0);
    adapter.record_spend(30.0);
    adapter.record_action();
    const ProposedAction action("act", "agent", {{"scope_score", 0.0, 0.5}});

    const auto first = certify(adapter, CertifierConfig{}, action);
    // Repeats the call on the same adapter, so anything the first one had recorded would show up
    // as a difference below.
    const auto second = certify(adapter, CertifierConfig{}, action);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(adapter.current_spend, 30.0);
    EXPECT_EQ(adapter.budget_limit, 200.0);
    EXPECT_EQ(adapter.current_rate, 1.0);
    EXPECT_EQ(adapter.rate_limit, 10.0);
    EXPECT_EQ(first->margins(), second->margins());
    EXPECT_EQ(first->decision(), second->decision());
    // Both contexts start from the same readings, 30 / 200 = 0.15 and a count of 1.0.
    EXPECT_EQ(first->domain_context(), second->domain_context());
}

}  // namespace
}  // namespace tolsa::agentic
