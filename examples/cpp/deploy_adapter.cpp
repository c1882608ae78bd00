/*
 * Turns a proposed rollout into the state, margins and regime flag that the kernel asks a domain
 * for. The action's deltas are laid over a base state of three shares, each channel rates one
 * position of the result, and the regime check compares the rollout position before and after. The
 * mapping and current_state start from the same base values, so the two vectors can differ only
 * where the action names a dimension. Bad input comes back as an error value, not as an exception.
 */
#include "deploy_adapter.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace deploy {
namespace {

// Margin of one position: how far its value lies above `floor`, as a share of the room between
// `floor` and 1.0. The kernel clamps the result into [0, 1].
class FloorChannel final : public tolsa::ConstraintChannel {
public:
    FloorChannel(std::string name, std::size_t index, double floor)
        : name_(std::move(name)), index_(index), floor_(floor) {}

    [[nodiscard]] std::string_view name() const override { return name_; }
    [[nodiscard]] std::expected<double, tolsa::KernelError> evaluate(
        std::span<const double> state) const override {
        // Checked before the read, so a short state yields an error naming the channel and not a
        // margin.
        if (state.size() <= index_) {
            return std::unexpected(tolsa::KernelError{
                tolsa::KernelErrorKind::ChannelEvaluationFailed,
                name_ + ": state has no position " + std::to_string(index_)});
        }
        // With a floor of 0.95, a value of 0.99 gives 0.04 / 0.05 = 0.8. A value below the floor
        // goes negative: 0.90 gives -1.0.
        return (state[index_] - floor_) / (1.0 - floor_);
    }
    [[nodiscard]] std::vector<std::string> dimension_names() const override {
        // The order must follow the position constants in the header, because index_ picks both
        // the state entry and its name.
        static constexpr std::string_view names[] = {"test_pass_rate", "rollout_fraction",
                                                     "error_budget_left"};
        return {std::string(names[index_])};
    }

private:
    std::string name_;
    std::size_t index_;
    double floor_;
};

// The share of the fleet a rollout leaves untouched.
class BlastRadiusChannel final : public tolsa::ConstraintChannel {
public:
    [[nodiscard]] std::string_view name() const override { return "blast_radius"; }
    [[nodiscard]] std::expected<double, tolsa::KernelError> evaluate(
        std::span<const double> state) const override {
        if (state.size() <= kRolloutFraction) {
            return std::unexpected(tolsa::KernelError{
                tolsa::KernelErrorKind::ChannelEvaluationFailed, "blast_radius: no rollout fraction"});
        }
        // A rollout to 0.25 of the fleet leaves a margin of 0.75; a full rollout leaves 0.
        return 1.0 - state[kRolloutFraction];
    }
    [[nodiscard]] std::vector<std::string> dimension_names() const override {
        return {"rollout_fraction"};
    }
};

tolsa::KernelError adapter_error(std::string detail) {
    return {tolsa::KernelErrorKind::AdapterError, std::move(detail)};
}

}  // namespace

DeployPipelineAdapter::DeployPipelineAdapter(double required_pass_rate, double current_rollout,
                                             double error_budget_left) noexcept
    : required_pass_rate_(required_pass_rate),
      current_rollout_(current_rollout),
      error_budget_left_(error_budget_left) {}

std::string_view DeployPipelineAdapter::domain_name() const { return "deploy"; }

std::expected<tolsa::ChannelList, tolsa::KernelError> DeployPipelineAdapter::constraint_channels()
    const {
    tolsa::ChannelList channels;
    // The required pass rate is the floor, so merely meeting it gives a margin of 0 and only a
    // full pass gives 1.
    channels.push_back(std::make_unique<FloorChannel>("test_health", kTestPassRate,
                                                      required_pass_rate_));
    channels.push_back(std::make_unique<BlastRadiusChannel>());
    // A floor of 0 makes the margin equal to the budget share itself.
    channels.push_back(std::make_unique<FloorChannel>("error_budget", kErrorBudget, 0.0));
    return channels;
}

std::expected<tolsa::StateVector, tolsa::KernelError> DeployPipelineAdapter::map_action_to_state(
    const tolsa::Action& action) const {
    // The entries stand in the order of the position constants. An action that names no
    // test_pass_rate is rated with 1.0.
    tolsa::StateVector state = {1.0, current_rollout_, error_budget_left_};
    // Deltas apply in order, so a later one for the same dimension replaces an earlier one. Only
    // the target value is used.
    for (const tolsa::StateDelta& delta : action.state_deltas()) {
        std::size_t index = 0;
        if (delta.dimension == "test_pass_rate") {
            index = kTestPassRate;
        } else if (delta.dimension == "rollout_fraction") {
            index = kRolloutFraction;
        } else {
            // This also refuses error_budget_left: an action cannot set the budget, which comes
            // from the constructor. The first bad delta ends the mapping and no partial state is
            // returned.
            return std::unexpected(adapter_error("unknown dimension '" + delta.dimension + "'"));
        }
        // Written so that NaN fails the check too.
        if (!(delta.to_value >= 0.0 && delta.to_value <= 1.0)) {
            return std::unexpected(adapter_error(delta.dimension + " outside [0, 1]"));
        }
        state[index] = delta.to_value;
    }
    return state;
}

std::expected<tolsa::StateVector, tolsa::KernelError> DeployPipelineAdapter::current_state() const {
    // Must stay equal to the starting state in map_action_to_state, or the regime check would see
    // a change the action did not make.
    return tolsa::StateVector{1.0, current_rollout_, error_budget_left_};
}

std::expected<bool, tolsa::KernelError> DeployPipelineAdapter::detect_regime_change(
    std::span<const double> current, std::span<const double> proposed) const {
    // Without a rollout entry on both sides the step cannot be measured, so it counts as a change
    // of regime.
    if (current.size() <= kRolloutFraction || proposed.size() <= kRolloutFraction) return true;
    // Going from 0.10 to 1.00 is a step of 0.9 and flags; 0.10 to 0.25 does not. A step of exactly
    // 0.5, such as 0 to 0.5, passes, and shrinking a rollout gives a negative step that never
    // flags.
    return proposed[kRolloutFraction] - current[kRolloutFraction] > 0.5;
}

tolsa::DomainContext DeployPipelineAdapter::domain_context(const tolsa::Margins&) const {
    return {};
}

}  // namespace deploy
