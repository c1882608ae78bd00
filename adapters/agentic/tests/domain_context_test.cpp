/*
 * Checks the JSON context that the adapter reports beside a set of margins, mostly by comparing
 * its exact text. Two helpers ask an adapter for the context and read it back with the same
 * margins. The account figures in the result come from what a test first recorded on the adapter,
 * while the channel figures come straight from the margins passed in.
 */
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter.hpp"

namespace tolsa::agentic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const Margins kAllClear{{"budget", 1.0},
                        {"rate_limit", 1.0},
                        {"scope", 1.0},
                        {"reversibility", 1.0},
                        {"data_sensitivity", 1.0}};

// The context's value for the margins it was reported with.
std::optional<nlohmann::json> context_of(const AgenticDomainAdapter& adapter, const Margins& margins) {
    return adapter.domain_context(margins).value_for(margins);
}

std::string context_text(const AgenticDomainAdapter& adapter, const Margins& margins) {
    const std::optional<nlohmann::json> context = context_of(adapter, margins);
    // A missing context becomes text that no JSON dump can equal, so a comparison fails with a
    // readable message and the empty optional is never dereferenced.
    return context.has_value() ? context->dump() : "<absent>";
}

TEST(AgenticDomainContextTest, MembersComeInKeyOrder) {
    // The json object sorts its keys, so data_sensitivity comes second here although it is listed
    // last in kAllClear.
    EXPECT_EQ(context_text(AgenticDomainAdapter{}, kAllClear),
              R"({"budget_utilization":0.0,"channel_margins":{"budget":1.0,)"
              R"("data_sensitivity":1.0,"rate_limit":1.0,"reversibility":1.0,"scope":1.0},)"
              R"("domain":"agentic","rate_count":0.0})");
}

TEST(AgenticDomainContextTest, ReportsAccountsAndGivenMargins) {
    AgenticDomainAdapter adapter;
    // The 150 spent reads as a utilization of 1.0, while two actions read as 2.0: rate_count is a
    // plain count, not a share of the limit.
    adapter.record_spend(150.0);
    adapter.record_action();
    adapter.record_action();
    // Whatever the map holds is reported, byte-ordered ("Z" before "a").
    EXPECT_EQ(context_text(adapter, {{"a", 0.25}, {"Z", 0.5}}),
              R"({"budget_utilization":1.0,"channel_margins":{"Z":0.5,"a":0.25},)"
              R"("domain":"agentic","rate_count":2.0})");
    // With no margins the member is still present, as an empty object and not as null.
    EXPECT_EQ(context_text(adapter, {}),
              R"({"budget_utilization":1.0,"channel_margins":{},"domain":"agentic",)"
              R"("rate_count":2.0})");
}

TEST(AgenticDomainContextTest, NonFiniteNumbersAreNull) {
    AgenticDomainAdapter adapter;
    adapter.record_spend(-kInf);
    // Set directly, because record_action takes no value through which a NaN could enter.
    adapter.current_rate = kNaN;
    const std::optional<nlohmann::json> context =
        context_of(adapter, {{"budget", kNaN}, {"rate_limit", kInf}, {"scope", 0.5}});
    ASSERT_TRUE(context.has_value());
    // Stored as null, not as a non-finite float that only the writer turns into null.
    EXPECT_TRUE(context->at("budget_utilization").is_null());
    EXPECT_TRUE(context->at("rate_count").is_null());
    EXPECT_TRUE(context->at("channel_margins").at("budget").is_null());
    EXPECT_TRUE(context->at("channel_margins").at("rate_limit").is_null());
    // The finite neighbour stays a number, so null replaces single values and not the whole margin
    // object.
    EXPECT_TRUE(context->at("channel_margins").at("scope").is_number_float());
    EXPECT_EQ(context->dump(),
              R"({"budget_utilization":null,"channel_margins":{"budget":null,)"
              R"("rate_limit":null,"scope":0.5},"domain":"agentic","rate_count":null})");
}

}  // namespace
}  // namespace tolsa::agentic
