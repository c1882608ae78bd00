#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts.hpp"

namespace tolsa::agentic {

// The built-in adapter for software agents: spending against a budget and actions against a rate
// limit. The four fields, in this order, are the first four entries of every agentic state vector.
struct AgenticDomainAdapter final : DomainAdapter {
    double current_spend = 0.0;
    double budget_limit = 100.0;
    double current_rate = 0.0;
    double rate_limit = 50.0;

    AgenticDomainAdapter() = default;
    AgenticDomainAdapter(double budget_limit, double rate_limit);

    void record_spend(double amount) noexcept;
    void record_action() noexcept;
    void reset_rate_window() noexcept;
    [[nodiscard]] double budget_utilization() const noexcept;

    [[nodiscard]] std::string_view domain_name() const override;
    [[nodiscard]] ChannelList constraint_channels() const override;
    [[nodiscard]] std::expected<StateVector, KernelError> map_action_to_state(
        const Action& action) const override;
    [[nodiscard]] std::expected<StateVector, KernelError> current_state() const override;
    [[nodiscard]] bool detect_regime_change(std::span<const double> current,
                                            std::span<const double> proposed) const override;
    [[nodiscard]] DomainContext domain_context(const Margins& margins) const override;
};

}  // namespace tolsa::agentic
