#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts.hpp"

namespace tolsa::agentic {

// Reads a score at its index; the margin is that score clamped into [0, 1]. Holds nothing but the
// index: the name and dimension name come from the agentic state layout.
class ScoreChannel final : public ConstraintChannel {
public:
    explicit ScoreChannel(std::size_t index) noexcept : index_(index) {}

    [[nodiscard]] std::size_t index() const noexcept { return index_; }

    [[nodiscard]] std::string_view name() const override;
    // Never fails. A missing score counts as neutral (1.0); NaN passes through.
    [[nodiscard]] std::expected<double, KernelError> evaluate(
        std::span<const double> state) const override;
    [[nodiscard]] std::vector<std::string> dimension_names() const override;

private:
    std::size_t index_;
};

}  // namespace tolsa::agentic
