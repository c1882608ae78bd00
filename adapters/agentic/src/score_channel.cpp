/*
 * Takes the score itself as the margin, clamped, with a short vector reading as neutral.
 */
#include "score_channel.hpp"

#include "state_layout.hpp"
#include "unit_clamp.hpp"

namespace tolsa::agentic {

std::expected<double, KernelError> ScoreChannel::evaluate(std::span<const double> state) const {
    return clamp_unit(index_ < state.size() ? state[index_] : kNeutralScore);
}

}  // namespace tolsa::agentic
