#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "indexed_channel.hpp"

namespace tolsa::agentic {

// Reads a consumed amount at its index and the limit for it at the next index; the margin is the
// unconsumed share of the limit.
class LimitChannel final : public IndexedChannel {
public:
    constexpr explicit LimitChannel(std::size_t index) noexcept : IndexedChannel(index) {}

    // Never fails. A missing amount counts as 0.0, a missing limit as 1.0; a limit at or below
    // 0.0 gives 0.0. The result is clamped into [0, 1]; NaN passes through.
    [[nodiscard]] std::expected<double, KernelError> evaluate(
        std::span<const double> state) const override;
    [[nodiscard]] std::vector<std::string> dimension_names() const override {
        return dimensions_from_index(2);
    }
};

}  // namespace tolsa::agentic
