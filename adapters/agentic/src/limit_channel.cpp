#include "limit_channel.hpp"

#include "state_layout.hpp"
#include "unit_clamp.hpp"

namespace tolsa::agentic {

std::string_view LimitChannel::name() const { return channel_name_at(index_); }

std::expected<double, KernelError> LimitChannel::evaluate(std::span<const double> state) const {
    const std::size_t n = state.size();
    const double value = index_ < n ? state[index_] : 0.0;
    double limit = 1.0;
    // index_ < n keeps index_ + 1 from wrapping around.
    if (index_ < n && index_ + 1 < n) {
        limit = state[index_ + 1];
        if (limit <= 0.0) {
            return 0.0;
        }
    }
    return clamp_unit(1.0 - value / limit);
}

std::vector<std::string> LimitChannel::dimension_names() const {
    std::vector<std::string> names;
    if (index_ < kStateSize) {
        names.emplace_back(dimension_name_at(index_));
        if (index_ + 1 < kStateSize) {
            names.emplace_back(dimension_name_at(index_ + 1));
        }
    }
    return names;
}

}  // namespace tolsa::agentic
