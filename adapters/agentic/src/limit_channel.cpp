/*
 * Turns a consumed amount and the limit after it into the unspent share.
 */
#include "limit_channel.hpp"

#include "state_layout.hpp"
#include "unit_clamp.hpp"

namespace tolsa::agentic {

std::expected<double, KernelError> LimitChannel::evaluate(std::span<const double> state) const {
    const std::size_t n = state.size();
    const double value = index_ < n ? state[index_] : 0.0;
    double limit = 1.0;
    // index_ < n keeps index_ + 1 from wrapping around.
    if (index_ < n && index_ + 1 < n) {
        limit = state[index_ + 1];
        // Returning early keeps 0/0 from reaching the division; a NaN limit fails this test and
        // carries on.
        if (limit <= 0.0) {
            return 0.0;
        }
    }
    return clamp_unit(1.0 - value / limit);
}

}  // namespace tolsa::agentic
