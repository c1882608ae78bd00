#include "adapter.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <span>
#include <string_view>

#include "limit_channel.hpp"
#include "score_channel.hpp"
#include "state_layout.hpp"

namespace tolsa::agentic {

namespace {

// The threshold below which the remaining share of a limit means a change of regime.
constexpr double kRegimeThreshold = 0.1;

constexpr std::string_view kDomainName = "agentic";

// The context object from the readings {budget utilization, rate count} and the margins.
nlohmann::json context_value(const ContextInputs& inputs, const Margins& margins) {
    const std::span<const double> readings = inputs.numbers;
    nlohmann::json context = nlohmann::json::object();
    context["budget_utilization"] = context_number(readings[0]);
    context["channel_margins"] = context_margins(margins);
    context["domain"] = kDomainName;
    context["rate_count"] = context_number(readings[1]);
    return context;
}

}  // namespace

AgenticDomainAdapter::AgenticDomainAdapter(double budget_limit, double rate_limit) noexcept
    : budget_limit(budget_limit), rate_limit(rate_limit) {}

void AgenticDomainAdapter::record_spend(double amount) noexcept { current_spend += amount; }

void AgenticDomainAdapter::record_action() noexcept { current_rate += 1.0; }

void AgenticDomainAdapter::reset_rate_window() noexcept { current_rate = 0.0; }

double AgenticDomainAdapter::budget_utilization() const noexcept {
    if (budget_limit <= 0.0) {
        return 1.0;
    }
    // fmin is IEEE minNum: a NaN ratio yields 1.0.
    return std::fmin(current_spend / budget_limit, 1.0);
}

std::string_view AgenticDomainAdapter::domain_name() const { return kDomainName; }

std::expected<ChannelList, KernelError> AgenticDomainAdapter::constraint_channels() const {
    ChannelList channels;
    channels.reserve(5);
    channels.push_back(std::make_unique<LimitChannel>(kCurrentSpendIndex));
    channels.push_back(std::make_unique<LimitChannel>(kCurrentRateIndex));
    channels.push_back(std::make_unique<ScoreChannel>(kScopeIndex));
    channels.push_back(std::make_unique<ScoreChannel>(kReversibilityIndex));
    channels.push_back(std::make_unique<ScoreChannel>(kSensitivityIndex));
    return channels;
}

std::optional<std::span<const ConstraintChannel* const>> AgenticDomainAdapter::lent_channels()
    const noexcept {
    // The channels hold nothing but their index, so one set serves every adapter and thread.
    static constinit const LimitChannel budget{kCurrentSpendIndex};
    static constinit const LimitChannel rate{kCurrentRateIndex};
    static constinit const ScoreChannel scope{kScopeIndex};
    static constinit const ScoreChannel reversibility{kReversibilityIndex};
    static constinit const ScoreChannel sensitivity{kSensitivityIndex};
    static constexpr std::array<const ConstraintChannel*, 5> channels{&budget, &rate, &scope,
                                                                      &reversibility, &sensitivity};
    return std::span<const ConstraintChannel* const>(channels);
}

std::expected<StateVector, KernelError> AgenticDomainAdapter::map_action_to_state(
    const Action& action) const {
    double scope = kNeutralScore;
    double reversibility = kNeutralScore;
    double sensitivity = kNeutralScore;
    // Only the three scores can be moved by an action; the accounts come from the record.
    for (const StateDelta& delta : action.state_deltas()) {
        if (delta.dimension == kDimensionNames[kScopeIndex]) {
            scope = delta.to_value;
        } else if (delta.dimension == kDimensionNames[kReversibilityIndex]) {
            reversibility = delta.to_value;
        } else if (delta.dimension == kDimensionNames[kSensitivityIndex]) {
            sensitivity = delta.to_value;
        }
    }
    return StateVector{current_spend, budget_limit, current_rate, rate_limit,
                       scope,         reversibility, sensitivity};
}

std::expected<StateVector, KernelError> AgenticDomainAdapter::current_state() const {
    return StateVector{current_spend, budget_limit, current_rate,  rate_limit,
                       kNeutralScore, kNeutralScore, kNeutralScore};
}

std::expected<bool, KernelError> AgenticDomainAdapter::detect_regime_change(
    std::span<const double> /*current*/, std::span<const double> proposed) const {
    // The limits come from the record: an action cannot loosen them through its vector.
    if (!(budget_limit > 0.0) || !(rate_limit > 0.0)) {
        return true;
    }
    const double spend = proposed.size() > kCurrentSpendIndex ? proposed[kCurrentSpendIndex] : 0.0;
    const double rate = proposed.size() > kCurrentRateIndex ? proposed[kCurrentRateIndex] : 0.0;
    const bool budget_flag = (1.0 - spend / budget_limit) < kRegimeThreshold;
    const bool rate_flag = (1.0 - rate / rate_limit) < kRegimeThreshold;
    return budget_flag || rate_flag;
}

// Deferred: certification rarely has its context read, so only the two account readings are
// kept; the object is built from them and the margins when it is.
DomainContext AgenticDomainAdapter::domain_context(const Margins& /*margins*/) const {
    return DomainContext::deferred(&context_value, std::array{budget_utilization(), current_rate});
}

}  // namespace tolsa::agentic
