#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts.hpp"

namespace tolsa {

// The kernel's record of an action an agent proposes; stamped with the UTC time of its making.
struct ProposedAction final : Action {
    std::string action_id_;
    std::string agent_id_;
    std::vector<StateDelta> state_deltas_;
    UtcTime proposed_at_;
    std::optional<bool> optional_flag_;

    ProposedAction(std::string action_id, std::string agent_id, std::vector<StateDelta> deltas)
        : action_id_(std::move(action_id)),
          agent_id_(std::move(agent_id)),
          state_deltas_(std::move(deltas)),
          proposed_at_(UtcTime::now()) {}

    [[nodiscard]] std::string_view action_id() const override { return action_id_; }
    [[nodiscard]] std::string_view agent_id() const override { return agent_id_; }
    [[nodiscard]] UtcTime proposed_at() const override { return proposed_at_; }
    [[nodiscard]] std::span<const StateDelta> state_deltas() const override { return state_deltas_; }
    [[nodiscard]] std::optional<bool> optional_flag() const override { return optional_flag_; }
};

}  // namespace tolsa
