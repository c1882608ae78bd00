/*
 * Drives certify against a FakeAdapter whose fields script the domain's answers and whose log
 * records each call, then checks the certificate or error together with that log. The tests pin
 * the order of the pipeline (map the action, evaluate channels, read the baseline, ask about a
 * regime change, build the context, seal), the rules that turn margins into a decision, and what
 * happens when a step fails or throws. Since action and adapter write to one log, a single list
 * shows the order across both. The live channel count shows whether channels were released on each
 * way out.
 */
#include <cmath>
#include <expected>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "certificate.hpp"
#include "certify.hpp"
#include "fakes.hpp"

namespace tolsa {
namespace {

using fakes::ChannelSpec;
using fakes::FakeAction;
using fakes::FakeAdapter;
using fakes::ThrownByFake;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The action shares the adapter's log, so its action_id and agent_id calls appear in sequence with
// the adapter's own. It is destroyed on return, so tests that need particular identifiers build
// their own action and call certify directly.
std::expected<Certificate, KernelError> run(FakeAdapter& adapter, const CertifierConfig& config = {}) {
    const FakeAction action(adapter.log);
    return certify(adapter, config, action);
}

// Tuples compare the day first and the time within the day second, so a reading just after
// midnight still counts as later than one just before it.
auto ordered(const UtcTime& t) { return std::tuple(t.day, t.since_midnight); }

TEST(Certify, CallsEachOperationOnceInPipelineOrderAndReleasesChannelsLast) {
    FakeAdapter adapter;
    adapter.channels = {{"b", 0.9}, {"a", 0.8}};
    adapter.current = StateVector{0.5, 0.5, 0.5};
    const UtcTime before = UtcTime::now();
    const auto cert = run(adapter);
    ASSERT_TRUE(cert.has_value());

    // Each channel is evaluated and then asked for its name before the next one starts, in the
    // adapter's order (b, then a) and not in name order.
    const std::vector<std::string> expected = {
        "map_action_to_state", "constraint_channels", "evaluate:b", "name:b", "evaluate:a", "name:a",
        "current_state", "detect_regime_change", "domain_context", "action_id", "agent_id",
    };
    const auto& calls = adapter.log.calls;
    // Eleven pipeline calls plus two releases make thirteen. Asserting the size first also keeps
    // the iterator range below within bounds. The releases are checked by count, which leaves
    // their order relative to each other open.
    ASSERT_EQ(calls.size(), expected.size() + 2);
    EXPECT_EQ(std::vector(calls.begin(), calls.begin() + expected.size()), expected);
    // Channels are released only after the certificate is sealed.
    EXPECT_EQ(adapter.log.count("release:a"), 1u);
    EXPECT_EQ(adapter.log.count("release:b"), 1u);
    EXPECT_EQ(adapter.log.live_channels, 0);

    // The clock is read before the adapter is consulted.
    ASSERT_TRUE(adapter.mapped_at.has_value());
    // Equality is allowed on both sides because neighbouring clock readings can be identical.
    EXPECT_LE(ordered(before), ordered(cert->decided_at()));
    EXPECT_LE(ordered(cert->decided_at()), ordered(*adapter.mapped_at));
}

TEST(Certify, PassesTheProposedStateByViewAndTheBaselineAsCurrent) {
    FakeAdapter adapter;
    adapter.channels = {{"a", 0.9}, {"b", 0.8}, {"c", 0.7}};
    adapter.proposed = StateVector{1.0, 2.0};
    adapter.current = StateVector{3.0, 4.0, 5.0};
    ASSERT_TRUE(run(adapter).has_value());

    ASSERT_NE(adapter.proposed_data, nullptr);
    // These are addresses, not contents: a copy with equal values would fail here. All three
    // channels and the regime check must see the one buffer that the mapping produced.
    EXPECT_EQ(adapter.log.channel_views,
              (std::vector<const double*>{adapter.proposed_data, adapter.proposed_data, adapter.proposed_data}));
    EXPECT_EQ(adapter.regime_proposed_view, adapter.proposed_data);
    EXPECT_EQ(adapter.regime_proposed, (StateVector{1.0, 2.0}));
    // The baseline's length is the adapter's business; nothing checks it against the proposal.
    EXPECT_EQ(adapter.regime_current, (StateVector{3.0, 4.0, 5.0}));
}

// With reads_baseline off, current_state is skipped although a baseline is set, and the regime
// check still runs with an empty one. A margin of 0.9 would otherwise land in the safe zone, so
// Caution at the end proves that the regime answer was used.
TEST(Certify, AnAdapterThatReadsNoBaselineIsNotAskedForOne) {
    FakeAdapter adapter;
    adapter.channels = {{"a", 0.9}};
    adapter.current = StateVector{3.0, 4.0, 5.0};
    adapter.regime_change = true;
    adapter.reads_baseline = false;
    const auto cert = run(adapter);
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(adapter.log.count("current_state"), 0u);
    EXPECT_EQ(adapter.log.count("detect_regime_change"), 1u);
    EXPECT_TRUE(adapter.regime_current.empty());
    EXPECT_EQ(adapter.regime_proposed, (StateVector{0.25, 0.5, 0.75}));
    EXPECT_EQ(cert->zone(), Zone::Caution);  // the answer still counts
}

TEST(Certify, SealsTheComputedOutcomeWithTheActionsIdentifiersAndTheAdaptersContext) {
    FakeAdapter adapter;
    adapter.channels = {{"rate", 1.7}, {"budget", 0.45}, {"budget", 0.42}};
    adapter.context = nlohmann::json{{"domain", "fake"}, {"values", {1, 2}}};
    const FakeAction action(adapter.log, "act-9", "agent-7");
    const auto cert = certify(adapter, {}, action);
    ASSERT_TRUE(cert.has_value());

    // The reported 1.7 is clamped to 1.0, and the second budget margin, 0.42, replaces 0.45.
    const Margins final_margins{{"budget", 0.42}, {"rate", 1.0}};
    EXPECT_EQ(adapter.context_margins, final_margins);  // the context sees clamped, deduplicated margins
    EXPECT_EQ(cert->margins(), final_margins);
    EXPECT_EQ(cert->domain_context(), adapter.context);
    EXPECT_EQ(cert->action_id(), "act-9");
    EXPECT_EQ(cert->agent_id(), "agent-7");
    EXPECT_EQ(cert->binding_constraint(), "budget");
    // Rebuilds the hash independently from the final margins, not the reported ones. The decision
    // time comes from the certificate itself, because the test cannot predict the clock reading.
    EXPECT_EQ(cert->deterministic_hash(),
              sha256_hex(canonical_string("act-9", "agent-7", cert->decided_at(), final_margins,
                                          cert->decision(), cert->zone())));
    EXPECT_EQ(cert->certificate_id(), "cert-" + cert->deterministic_hash().substr(0, 32));
}

// The margin of -0.5 must show up in the context as 0.0, and budget must come before rate although
// it was reported second. Both prove that the context is built from the clamped, sorted margins
// and not from the raw reports.
TEST(Certify, DeferredContextIsBuiltFromTheSealedMargins) {
    FakeAdapter adapter;
    adapter.channels = {{"rate", -0.5}, {"budget", 0.45}};
    adapter.defer_context = true;
    const auto cert = run(adapter);
    ASSERT_TRUE(cert.has_value());
    const nlohmann::json expected = nlohmann::json::parse(R"([0.5, -2.0, "kept text", ["budget", 0.45], ["rate", 0.0]])");
    EXPECT_EQ(cert->domain_context(), expected);
    EXPECT_EQ(cert->domain_context(), expected);  // built again on every read, the same each time
}

TEST(Certify, AbsentContextStaysAbsent) {
    FakeAdapter adapter;
    const auto cert = run(adapter);
    ASSERT_TRUE(cert.has_value());
    EXPECT_FALSE(cert->domain_context().has_value());
}

// One row of the rule table. In these rows drift_budget is the lowest margin minus the highest of
// the safe, caution and block thresholds lying strictly below it, or 0.0 if none does. For
// example, 0.45 lies above 0.3 but not above 0.6, which gives 0.45 - 0.3.
struct RuleCase {
    const char* what;
    std::vector<ChannelSpec> channels;
    CertifierConfig config;
    bool regime_change;
    Decision decision;
    Zone zone;
    std::string binding;
    double drift_budget;
};

// Takes the margin as ready-made text, so the expected message does not depend on the number
// formatting being tested.
std::string w1(const char* name, const char* margin) {
    return std::string("Channel '") + name + "' margin " + margin + " below warning threshold";
}

// The rows below fit thresholds of 0.6 safe, 0.3 caution, 0.1 block and 0.5 warning. Rows that
// override them list their four numbers in that same order.
const CertifierConfig defaults{};
// The nearest double above the threshold. It prints as 0.3000, just like the threshold itself, yet
// must fall on the other side of it, so rounding before comparing would break its row.
const double above_03 = std::nextafter(0.3, 1.0);
const double above_01 = std::nextafter(0.1, 1.0);

// The rules apply in this order: a regime change escalates whatever the margins are; then the
// lowest margin blocks at or below the block threshold, escalates at or below caution, is
// certified with a warning at or below safe, and is otherwise simply certified. The zone is worked
// out separately: a regime change with margin 0.05 is Danger, with 0.9 Caution. Order matters when
// thresholds cross: 0.65 with safe 0.6 and caution 0.7 escalates, because caution is tested before
// safe.
TEST(Certify, DecisionZoneBindingAndDriftFollowTheFirstRuleThatHolds) {
    // Without channels the lowest margin counts as 1.0 and the binding constraint is "none". That
    // is certified against a safe threshold of 0.6 but only with a warning against 1.0, since a
    // margin equal to a threshold falls on its lower side.
    const RuleCase cases[] = {
        {"one channel at or below the warning threshold", {{"a", 0.45}, {"b", 0.8}}, defaults, false,
         CertifiedWithWarning{{w1("a", "0.4500")}}, Zone::Caution, "a", 0.45 - 0.3},
        {"no channel at or below the warning threshold", {{"a", 0.55}, {"b", 0.8}}, defaults, false,
         CertifiedWithWarning{{"Minimum margin 0.5500 in caution zone"}}, Zone::Caution, "a", 0.55 - 0.3},
        {"warnings in name order, 0.5 included", {{"c", 0.55}, {"b", 0.4}, {"a", 0.5}}, defaults, false,
         CertifiedWithWarning{{w1("a", "0.5000"), w1("b", "0.4000")}}, Zone::Caution, "b", 0.4 - 0.3},
        {"exactly the safe threshold", {{"x", 0.6}}, defaults, false,
         CertifiedWithWarning{{"Minimum margin 0.6000 in caution zone"}}, Zone::Caution, "x", 0.6 - 0.3},
        {"above the safe threshold", {{"x", 0.61}}, defaults, false, Certified{}, Zone::Safe, "x", 0.61 - 0.6},
        {"just above the caution threshold", {{"x", above_03}}, defaults, false,
         CertifiedWithWarning{{w1("x", "0.3000")}}, Zone::Caution, "x", above_03 - 0.3},
        {"exactly the caution threshold", {{"x", 0.3}}, defaults, false,
         EscalateToHuman{"Margin 0.3000 on 'x' requires human review (threshold: 0.30)"}, Zone::Danger, "x",
         0.3 - 0.1},
        {"just above the block threshold", {{"x", above_01}}, defaults, false,
         EscalateToHuman{"Margin 0.1000 on 'x' requires human review (threshold: 0.30)"}, Zone::Danger, "x",
         above_01 - 0.1},
        {"exactly the block threshold", {{"x", 0.1}}, defaults, false,
         Blocked{"Margin 0.1000 on 'x' is at or below block threshold 0.10"}, Zone::Danger, "x", 0.0},
        {"block threshold written from the configuration", {{"x", 0.25}}, {0.6, 0.3, 0.25, 0.5}, false,
         Blocked{"Margin 0.2500 on 'x' is at or below block threshold 0.25"}, Zone::Danger, "x", 0.0},
        {"negative margin clamped to zero", {{"x", -1.0}}, defaults, false,
         Blocked{"Margin 0.0000 on 'x' is at or below block threshold 0.10"}, Zone::Danger, "x", 0.0},
        {"margin above one clamped to one", {{"x", 3.0}}, defaults, false, Certified{}, Zone::Safe, "x",
         1.0 - 0.6},
        {"no channels", {}, defaults, false, Certified{}, Zone::Safe, "none", 1.0 - 0.6},
        {"no channels, safe threshold 1.0", {}, {1.0, 0.3, 0.1, 0.5}, false,
         CertifiedWithWarning{{"Minimum margin 1.0000 in caution zone"}}, Zone::Caution, "none", 1.0 - 0.3},
        {"caution threshold above safe threshold", {{"x", 0.65}}, {0.6, 0.7, 0.1, 0.5}, false,
         EscalateToHuman{"Margin 0.6500 on 'x' requires human review (threshold: 0.70)"}, Zone::Danger, "x",
         0.65 - 0.6},
        {"regime change over a block", {{"x", 0.05}}, defaults, true,
         EscalateToHuman{"Regime change detected (binding constraint: x, margin: 0.0500)"}, Zone::Danger, "x", 0.0},
        {"regime change at the caution threshold", {{"x", 0.3}}, defaults, true,
         EscalateToHuman{"Regime change detected (binding constraint: x, margin: 0.3000)"}, Zone::Danger, "x",
         0.3 - 0.1},
        {"regime change with safe margins", {{"x", 0.9}}, defaults, true,
         EscalateToHuman{"Regime change detected (binding constraint: x, margin: 0.9000)"}, Zone::Caution, "x",
         0.9 - 0.6},
        {"regime change without channels", {}, defaults, true,
         EscalateToHuman{"Regime change detected (binding constraint: none, margin: 1.0000)"}, Zone::Caution,
         "none", 1.0 - 0.6},
        // A NaN margin counts as 0.0: a channel that cannot say how close its limit is blocks.
        {"NaN alone", {{"a", nan}}, defaults, false,
         Blocked{"Margin 0.0000 on 'a' is at or below block threshold 0.10"}, Zone::Danger, "a", 0.0},
        {"NaN sorting first cannot mask a lower margin", {{"b", 0.05}, {"a", nan}}, defaults, false,
         Blocked{"Margin 0.0000 on 'a' is at or below block threshold 0.10"}, Zone::Danger, "a", 0.0},
        {"NaN sorting later still binds", {{"b", nan}, {"a", 0.45}}, defaults, false,
         Blocked{"Margin 0.0000 on 'b' is at or below block threshold 0.10"}, Zone::Danger, "b", 0.0},
        {"NaN with a regime change escalates in danger", {{"a", nan}}, defaults, true,
         EscalateToHuman{"Regime change detected (binding constraint: a, margin: 0.0000)"}, Zone::Danger, "a",
         0.0},
        // A NaN threshold counts as +infinity: every margin is at or below it.
        {"every threshold NaN", {{"x", 0.95}}, {nan, nan, nan, nan}, false,
         Blocked{"Margin 0.9500 on 'x' is at or below block threshold NaN"}, Zone::Danger, "x", 0.0},
        {"NaN block threshold", {{"x", 0.05}}, {0.6, 0.3, nan, 0.5}, false,
         Blocked{"Margin 0.0500 on 'x' is at or below block threshold NaN"}, Zone::Danger, "x", 0.0},
        {"NaN caution threshold", {{"x", 0.5}}, {0.6, nan, 0.1, 0.5}, false,
         EscalateToHuman{"Margin 0.5000 on 'x' requires human review (threshold: NaN)"}, Zone::Danger, "x",
         0.5 - 0.1},
        {"NaN caution threshold with a regime change", {{"x", 0.9}}, {0.6, nan, 0.1, 0.5}, true,
         EscalateToHuman{"Regime change detected (binding constraint: x, margin: 0.9000)"}, Zone::Danger, "x",
         0.9 - 0.6},
        {"NaN safe threshold", {{"x", 0.95}}, {nan, 0.3, 0.1, 0.5}, false,
         CertifiedWithWarning{{"Minimum margin 0.9500 in caution zone"}}, Zone::Caution, "x", 0.95 - 0.3},
        {"NaN warning threshold warns for every channel", {{"a", 0.55}, {"b", 1.0}}, {0.6, 0.3, 0.1, nan}, false,
         CertifiedWithWarning{{w1("a", "0.5500"), w1("b", "1.0000")}}, Zone::Caution, "a", 0.55 - 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAdapter adapter;
        adapter.channels = c.channels;
        adapter.regime_change = c.regime_change;
        const auto cert = run(adapter, c.config);
        ASSERT_TRUE(cert.has_value());
        EXPECT_EQ(cert->decision(), c.decision);
        EXPECT_EQ(cert->zone(), c.zone);
        EXPECT_EQ(cert->binding_constraint(), c.binding);
        // Exact equality works because the rows spell out the same subtraction. A rounded literal
        // could fail: in doubles, 0.45 - 0.3 is not the same value as 0.15.
        EXPECT_EQ(cert->drift_budget(), c.drift_budget);
    }
}

TEST(Certify, ClampsMarginsIntoTheUnitIntervalAndNaNToZero) {
    FakeAdapter adapter;
    adapter.channels = {{"high", 1.7}, {"low", -0.2}, {"huge", 3.0}, {"neg", -1.0}, {"mid", 0.42},
                        {"pinf", inf}, {"ninf", -inf}, {"nan", nan}, {"-nan", -nan}, {"negzero", -0.0}};
    const auto cert = run(adapter);
    ASSERT_TRUE(cert.has_value());
    const Margins& m = cert->margins();
    // All ten names differ, so none of these margins can be lost to a later channel of the same
    // name.
    ASSERT_EQ(m.size(), 10u);
    EXPECT_EQ(m.at("high"), 1.0);
    EXPECT_EQ(m.at("huge"), 1.0);
    EXPECT_EQ(m.at("pinf"), 1.0);
    EXPECT_EQ(m.at("low"), 0.0);
    EXPECT_EQ(m.at("neg"), 0.0);
    EXPECT_EQ(m.at("ninf"), 0.0);
    EXPECT_EQ(m.at("mid"), 0.42);
    EXPECT_EQ(m.at("nan"), 0.0);
    // The sign needs its own check because -0.0 == 0.0. NaN of either sign becomes positive zero,
    // while a reported -0.0 is already within range and keeps its sign.
    EXPECT_FALSE(std::signbit(m.at("nan")));
    EXPECT_EQ(m.at("-nan"), 0.0);
    EXPECT_FALSE(std::signbit(m.at("-nan")));
    EXPECT_TRUE(std::signbit(m.at("negzero")));
}

TEST(Certify, ChannelListFailureEndsCertificationBeforeAnyChannelOrRegimeCheck) {
    FakeAdapter adapter;
    const KernelError failure{KernelErrorKind::AdapterError, "no channel list"};
    adapter.channels = {{"a", 0.9}};
    adapter.channels_error = failure;
    const auto result = run(adapter);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), failure);
    // Compares the whole log, so a baseline read, regime check or identifier request after the
    // failure would show up here.
    EXPECT_EQ(adapter.log.calls, (std::vector<std::string>{"map_action_to_state", "constraint_channels"}));
}

// Runs the same channels through both routes and expects the same outcome. A made list is released
// with its certification, whereas lent channels stay with the adapter and must survive it.
TEST(Certify, LentChannelsStandInForANewListAndOutliveEachCertification) {
    FakeAdapter made;
    FakeAdapter lent;
    made.channels = {{"b", 0.9}, {"a", 0.45}, {"b", 0.7}};
    lent.channels = made.channels;
    lent.lend = true;
    const auto from_made = run(made);
    const auto from_lent = run(lent);
    ASSERT_TRUE(from_made.has_value());
    ASSERT_TRUE(from_lent.has_value());
    EXPECT_EQ(from_lent->margins(), from_made->margins());
    EXPECT_EQ(from_lent->decision(), from_made->decision());
    EXPECT_EQ(from_lent->binding_constraint(), from_made->binding_constraint());

    // Neither constraint_channels nor any release appears, and the log is compared in full. The
    // repeated name b is still evaluated twice, and its second margin counts.
    const std::vector<std::string> expected = {
        "map_action_to_state", "evaluate:b", "name:b", "evaluate:a", "name:a", "evaluate:b", "name:b",
        "current_state", "detect_regime_change", "domain_context", "action_id", "agent_id",
    };
    EXPECT_EQ(lent.log.calls, expected);
    EXPECT_EQ(lent.log.live_channels, 3);

    // The same channels serve the next certification.
    ASSERT_TRUE(run(lent).has_value());
    EXPECT_EQ(lent.log.live_channels, 3);
    EXPECT_EQ(lent.log.count("constraint_channels"), 0u);
    // One evaluation per run: lent channels are reused, but their margins are measured afresh.
    EXPECT_EQ(lent.log.count("evaluate:a"), 2u);
}

TEST(Certify, FailingLentChannelEndsCertificationWithItsError) {
    FakeAdapter adapter;
    const KernelError failure{KernelErrorKind::ChannelEvaluationFailed, "lent channel broke"};
    adapter.channels = {{"a", 0.9}, {"b", std::unexpected(failure)}, {"c", 0.8}};
    adapter.lend = true;
    const auto result = run(adapter);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), failure);
    // Evaluation stops at b, so c is never consulted.
    EXPECT_EQ(adapter.log.count("evaluate:c"), 0u);
    EXPECT_EQ(adapter.log.count("detect_regime_change"), 0u);
}

TEST(Certify, LaterChannelWithTheSameNameReplacesTheMargin) {
    const struct {
        double first, second;
        // Trying both orders rules out a keep-the-lowest policy: 0.4 followed by 0.9 ends Safe,
        // even though the earlier margin alone would have given Caution.
        Zone zone;
    } cases[] = {{0.9, 0.4, Zone::Caution}, {0.4, 0.9, Zone::Safe}};
    for (const auto& c : cases) {
        FakeAdapter adapter;
        adapter.channels = {{"budget", c.first}, {"budget", c.second}};
        const auto cert = run(adapter);
        ASSERT_TRUE(cert.has_value());
        EXPECT_EQ(cert->margins(), (Margins{{"budget", c.second}}));
        EXPECT_EQ(cert->zone(), c.zone);
        EXPECT_EQ(adapter.log.count("evaluate:budget"), 2u);
    }
}

// In the rows with equal margins the expected winner is reported second, so evaluation order
// cannot explain the result. 'Z' (0x5A) sorts before 'a' (0x61), and "rate" before "rate_limit"
// because a prefix comes first.
TEST(Certify, EqualMarginsBindOnTheNameFirstInByteOrder) {
    const struct {
        std::vector<ChannelSpec> channels;
        const char* binding;
    } cases[] = {
        {{{"b", 0.2}, {"a", 0.2}}, "a"},
        {{{"a", 0.2}, {"Z", 0.2}}, "Z"},
        {{{"rate_limit", 0.2}, {"rate", 0.2}}, "rate"},
        {{{"\xC3\xA9", 0.2}, {"z", 0.2}}, "z"},  // UTF-8 lead bytes sort above ASCII
        {{{"a", 0.3}, {"b", 0.2}}, "b"},          // a lower margin wins whatever its name
    };
    for (const auto& c : cases) {
        FakeAdapter adapter;
        adapter.channels = c.channels;
        const auto cert = run(adapter);
        ASSERT_TRUE(cert.has_value());
        EXPECT_EQ(cert->binding_constraint(), c.binding);
    }
}

TEST(Certify, MappingFailureIsReturnedUnchangedBeforeAnyChannelIsRequested) {
    FakeAdapter adapter;
    adapter.channels = {{"a", 0.9}};
    adapter.proposed = std::unexpected(KernelError{KernelErrorKind::AdapterError, "cannot map"});
    const auto result = run(adapter);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (KernelError{KernelErrorKind::AdapterError, "cannot map"}));
    // The log holds this single entry, so the adapter was asked for nothing after the mapping
    // failed.
    EXPECT_EQ(adapter.log.calls, std::vector<std::string>{"map_action_to_state"});
}

TEST(Certify, RegimeCheckFailureEndsCertificationWithItsErrorAndReleasesEveryChannel) {
    // An unknown answer is no "no": a regime change would have escalated whatever the margins.
    FakeAdapter adapter;
    adapter.channels = {{"a", 0.9}, {"b", 0.95}};
    const KernelError failure{KernelErrorKind::AdapterError, "RecursionError: too deep"};
    adapter.regime_error = failure;
    const auto result = run(adapter);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), failure);
    // Both channels had already been evaluated when the regime check failed, so the error return
    // has to release them too.
    EXPECT_EQ(adapter.log.live_channels, 0);
    EXPECT_EQ(adapter.log.count("domain_context"), 0u);
    EXPECT_EQ(adapter.log.count("action_id"), 0u);
}

TEST(Certify, EvaluationFailureStopsAtThatChannelAndReleasesTheRest) {
    FakeAdapter adapter;
    const KernelError failure{KernelErrorKind::ChannelEvaluationFailed, "b broke"};
    adapter.channels = {{"a", 0.9}, {"b", std::unexpected(failure)}, {"c", 0.9}};
    const auto result = run(adapter);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), failure);

    // There is no name:b, because a channel is asked for its name only after its evaluation
    // succeeds.
    const std::vector<std::string> expected = {"map_action_to_state", "constraint_channels", "evaluate:a", "name:a",
                                               "evaluate:b"};
    const auto& calls = adapter.log.calls;
    // Release entries may follow the expected calls, so only the beginning of the log is compared.
    // The size check keeps that range valid.
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_EQ(std::vector(calls.begin(), calls.begin() + expected.size()), expected);
    EXPECT_EQ(adapter.log.count("evaluate:c"), 0u);
    EXPECT_EQ(adapter.log.count("current_state"), 0u);
    EXPECT_EQ(adapter.log.count("agent_id"), 0u);
    // Covers c as well, which was created with the list but never evaluated.
    EXPECT_EQ(adapter.log.live_channels, 0);
}

// Unlike a failed regime check, a failed baseline read does not end certification: the regime
// check gets zeros instead. The two proposals cover length zero, where the baseline is empty too,
// and length four. The regime change is switched on so that the escalation shows its answer was
// still acted on.
TEST(Certify, BaselineFailureFallsBackToZerosAsLongAsTheProposal) {
    for (const auto& proposed : {StateVector{}, StateVector{1.0, 2.0, 3.0, 4.0}}) {
        FakeAdapter adapter;
        adapter.proposed = proposed;
        adapter.current = std::unexpected(KernelError{KernelErrorKind::AdapterError, "no baseline"});
        adapter.regime_change = true;
        const auto cert = run(adapter);
        ASSERT_TRUE(cert.has_value());
        EXPECT_EQ(adapter.regime_current, StateVector(proposed.size(), 0.0));
        EXPECT_EQ(adapter.regime_proposed, proposed);
        EXPECT_TRUE(std::holds_alternative<EscalateToHuman>(cert->decision()));
    }
}

// An exception is not turned into a KernelError but reaches the caller, and unwinding must still
// release the channels. The rows throw at different depths: while the list is requested, between
// channels, and after all of them have been evaluated.
TEST(Certify, ExceptionsFromTheDomainPassThroughAndReleaseEveryChannel) {
    const struct {
        const char* throw_in;
        bool channel_throws;
    } cases[] = {
        {"constraint_channels", false},
        {"", true},  // the second channel's evaluate
        {"detect_regime_change", false},
        {"domain_context", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.throw_in);
        FakeAdapter adapter;
        // When b throws, a has been evaluated and c has not, so both kinds must be released.
        adapter.channels = {{"a", 0.9}, {"b", 0.9, c.channel_throws}, {"c", 0.9}};
        adapter.throw_in = c.throw_in;
        EXPECT_THROW(std::ignore = run(adapter), ThrownByFake);
        EXPECT_EQ(adapter.log.live_channels, 0);
        // agent_id is the last call of a complete run, so its absence shows that none of these
        // runs reached the end.
        EXPECT_EQ(adapter.log.count("agent_id"), 0u);
    }
}

}  // namespace
}  // namespace tolsa
