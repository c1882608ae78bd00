#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tolsa/contracts.hpp>

namespace tolsa::agentic {

// The built-in adapter for software agents: spending against a budget and actions against a rate
// limit. The four fields, in this order, are the first four entries of every agentic state vector.
struct AgenticDomainAdapter final : DomainAdapter {
    double current_spend = 0.0;
    double budget_limit = 100.0;
    double current_rate = 0.0;
    double rate_limit = 50.0;

    AgenticDomainAdapter() = default;
    // Counters start at 0.0; the limits are stored as given, never validated.
    AgenticDomainAdapter(double budget_limit, double rate_limit) noexcept;

    // The accounts move only through these; certification never writes to the record.
    void record_spend(double amount) noexcept;
    void record_action() noexcept;
    void reset_rate_window() noexcept;
    // Spend over budget, capped at 1.0 (a NaN ratio counts as 1.0) but not floored; a budget at
    // or below 0.0 counts as used up.
    [[nodiscard]] double budget_utilization() const noexcept;

    // "agentic".
    [[nodiscard]] std::string_view domain_name() const override;
    // Five new channels: budget, rate_limit, scope, reversibility, data_sensitivity.
    [[nodiscard]] std::expected<ChannelList, KernelError> constraint_channels() const override;
    // The same five channels, shared: certification evaluates them without making new ones.
    [[nodiscard]] std::optional<std::span<const ConstraintChannel* const>> lent_channels()
        const noexcept override;
    [[nodiscard]] std::expected<StateVector, KernelError> map_action_to_state(
        const Action& action) const override;
    // The accounts with every score at its neutral 1.0.
    [[nodiscard]] std::expected<StateVector, KernelError> current_state() const override;
    // Reads only the proposed spend and action count, against the record's own limits.
    // Never fails.
    [[nodiscard]] std::expected<bool, KernelError> detect_regime_change(
        std::span<const double> current, std::span<const double> proposed) const override;
    // False: the regime check never reads the baseline, so certification does not build one.
    [[nodiscard]] bool regime_check_reads_baseline() const noexcept override { return false; }
    // Always an object: budget_utilization, channel_margins, domain, rate_count; non-finite
    // numbers become null. Deferred: built from the margins when it is read.
    [[nodiscard]] DomainContext domain_context(const Margins& margins) const override;
};

}  // namespace tolsa::agentic
