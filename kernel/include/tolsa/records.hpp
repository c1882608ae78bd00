#pragma once

#include <optional>
#include <string>
#include <vector>

#include "margins.hpp"
#include "utc_time.hpp"

namespace tolsa {

// One proposed change of one named state dimension. Nothing is validated.
struct StateDelta {
    std::string dimension;
    double from_value = 0.0;
    double to_value = 0.0;

    friend bool operator==(const StateDelta&, const StateDelta&) = default;
};

// An adapter's state: the length and the meaning of each position belong to the adapter.
using StateVector = std::vector<double>;

// The four thresholds of certification. Nothing validates them.
struct CertifierConfig {
    double safe_threshold = 0.6;
    double caution_threshold = 0.3;
    double block_threshold = 0.1;
    double warning_margin_threshold = 0.5;

    friend bool operator==(const CertifierConfig&, const CertifierConfig&) = default;
};


}  // namespace tolsa
