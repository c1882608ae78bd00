#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tolsa::agentic {

// Positions in every agentic state vector. The first four mirror the adapter's fields in order;
// the last three are scores where 1.0 is the neutral, harmless value.
inline constexpr std::size_t kCurrentSpendIndex = 0;
inline constexpr std::size_t kBudgetLimitIndex = 1;
inline constexpr std::size_t kCurrentRateIndex = 2;
inline constexpr std::size_t kMaxRateIndex = 3;
inline constexpr std::size_t kScopeIndex = 4;
inline constexpr std::size_t kReversibilityIndex = 5;
inline constexpr std::size_t kSensitivityIndex = 6;
inline constexpr std::size_t kStateSize = 7;

inline constexpr double kNeutralScore = 1.0;

// Dimension name of each position.
inline constexpr std::array<std::string_view, kStateSize> kDimensionNames = {
    "current_spend", "budget_limit",        "current_rate",      "max_rate",
    "scope_score",   "reversibility_score", "sensitivity_score",
};

// Name of the channel that reads each position first; empty where no channel starts (a limit
// channel also reads the position after its own).
inline constexpr std::array<std::string_view, kStateSize> kChannelNames = {
    "budget", "", "rate_limit", "", "scope", "reversibility", "data_sensitivity",
};

// The channel name for a state index, or "" for an index no agentic channel starts at.
[[nodiscard]] constexpr std::string_view channel_name_at(std::size_t index) noexcept {
    return index < kChannelNames.size() ? kChannelNames[index] : std::string_view{};
}

// The dimension name of a state index, or "" past the end of the layout.
[[nodiscard]] constexpr std::string_view dimension_name_at(std::size_t index) noexcept {
    return index < kDimensionNames.size() ? kDimensionNames[index] : std::string_view{};
}

}  // namespace tolsa::agentic
