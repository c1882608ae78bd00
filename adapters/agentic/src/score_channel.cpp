#include "score_channel.hpp"

#include "state_layout.hpp"
#include "unit_clamp.hpp"

namespace tolsa::agentic {

std::string_view ScoreChannel::name() const { return channel_name_at(index_); }

std::expected<double, KernelError> ScoreChannel::evaluate(std::span<const double> state) const {
    return clamp_unit(index_ < state.size() ? state[index_] : kNeutralScore);
}

std::vector<std::string> ScoreChannel::dimension_names() const {
    std::vector<std::string> names;
    if (index_ < kStateSize) {
        names.emplace_back(dimension_name_at(index_));
    }
    return names;
}

}  // namespace tolsa::agentic
