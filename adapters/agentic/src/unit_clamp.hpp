#pragma once

namespace tolsa::agentic {

// Clamps into [0, 1] with ordered comparisons, so a NaN passes through unchanged.
[[nodiscard]] constexpr double clamp_unit(double m) noexcept {
    if (m < 0.0) {
        m = 0.0;
    }
    if (m > 1.0) {
        m = 1.0;
    }
    return m;
}

}  // namespace tolsa::agentic
