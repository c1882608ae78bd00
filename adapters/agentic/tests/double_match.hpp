#pragma once

#include <cmath>

#include <gtest/gtest.h>

namespace tolsa::agentic::testing {

// Exact double equality that also tells the zeros apart and treats any NaN as equal to any NaN:
// the adapter copies values unchanged, so anything looser would hide a fault.
inline ::testing::AssertionResult same_double(double actual, double expected) {
    const bool same = std::isnan(expected)
                          ? std::isnan(actual)
                          : actual == expected && std::signbit(actual) == std::signbit(expected);
    if (same) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got " << ::testing::PrintToString(actual) << ", want "
           << ::testing::PrintToString(expected);
}

}  // namespace tolsa::agentic::testing
