#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "indexed_channel.hpp"

namespace tolsa::agentic {

// Reads a score at its index; the margin is that score clamped into [0, 1].
class ScoreChannel final : public IndexedChannel {
public:
    constexpr explicit ScoreChannel(std::size_t index) noexcept : IndexedChannel(index) {}

    // Never fails. A missing score counts as neutral (1.0); NaN passes through.
    [[nodiscard]] std::expected<double, KernelError> evaluate(
        std::span<const double> state) const override;
    [[nodiscard]] std::vector<std::string> dimension_names() const override {
        return dimensions_from_index(1);
    }
};

}  // namespace tolsa::agentic
