#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts.hpp"

namespace tolsa::agentic {

// Reads a consumed amount at its index and the limit for it at the next index; the margin is the
// unconsumed share of the limit. Holds nothing but the index: the name and dimension names come
// from the agentic state layout.
class LimitChannel final : public ConstraintChannel {
public:
    explicit LimitChannel(std::size_t index) noexcept : index_(index) {}

    [[nodiscard]] std::size_t index() const noexcept { return index_; }

    [[nodiscard]] std::string_view name() const override;
    // Never fails. A missing amount counts as 0.0, a missing limit as 1.0; a limit at or below
    // 0.0 gives 0.0. The result is clamped into [0, 1]; NaN passes through.
    [[nodiscard]] std::expected<double, KernelError> evaluate(
        std::span<const double> state) const override;
    [[nodiscard]] std::vector<std::string> dimension_names() const override;

private:
    std::size_t index_;
};

}  // namespace tolsa::agentic
