#pragma once

#include <expected>
#include <span>
#include <string_view>

#include <tolsa/contracts.hpp>

namespace deploy {

// Positions in the deploy state vector.
inline constexpr std::size_t kTestPassRate = 0;    // share of the release's tests that passed
inline constexpr std::size_t kRolloutFraction = 1; // share of the fleet the release reaches
inline constexpr std::size_t kErrorBudget = 2;     // share of the error budget left this window
inline constexpr std::size_t kStateSize = 3;

// A deploy pipeline as a tolsa domain. A proposed action moves the release's test pass rate
// ("test_pass_rate") and how far it rolls out ("rollout_fraction"); the error budget comes from
// the host's monitoring. Three channels rate the proposed state:
//   test_health    the pass rate above the required minimum, scaled to [0, 1]
//   blast_radius   the share of the fleet left untouched
//   error_budget   the share of the error budget left
// Rolling out to more than half of the fleet in one step is a change of regime: a human decides.
class DeployPipelineAdapter final : public tolsa::DomainAdapter {
public:
    DeployPipelineAdapter(double required_pass_rate, double current_rollout,
                          double error_budget_left) noexcept;

    [[nodiscard]] std::string_view domain_name() const override;
    [[nodiscard]] std::expected<tolsa::ChannelList, tolsa::KernelError> constraint_channels()
        const override;
    // Unknown dimensions and values outside [0, 1] are reported as adapter errors.
    [[nodiscard]] std::expected<tolsa::StateVector, tolsa::KernelError> map_action_to_state(
        const tolsa::Action& action) const override;
    [[nodiscard]] std::expected<tolsa::StateVector, tolsa::KernelError> current_state()
        const override;
    [[nodiscard]] std::expected<bool, tolsa::KernelError> detect_regime_change(
        std::span<const double> current, std::span<const double> proposed) const override;
    // This domain reports no context.
    [[nodiscard]] tolsa::DomainContext domain_context(const tolsa::Margins& margins) const override;

private:
    double required_pass_rate_;
    double current_rollout_;
    double error_budget_left_;
};

}  // namespace deploy
