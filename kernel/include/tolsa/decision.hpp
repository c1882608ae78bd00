#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolsa {

enum class Zone : std::uint8_t { Safe, Caution, Danger };

struct Certified {
    friend bool operator==(const Certified&, const Certified&) = default;
};
struct CertifiedWithWarning {
    std::vector<std::string> warnings;
    friend bool operator==(const CertifiedWithWarning&, const CertifiedWithWarning&) = default;
};
struct EscalateToHuman {
    std::string reason;
    friend bool operator==(const EscalateToHuman&, const EscalateToHuman&) = default;
};
struct Blocked {
    std::string reason;
    friend bool operator==(const Blocked&, const Blocked&) = default;
};

// The four alternatives, in this order.
using Decision = std::variant<Certified, CertifiedWithWarning, EscalateToHuman, Blocked>;

// "Safe", "Caution" or "Danger".
[[nodiscard]] std::string_view zone_name(Zone zone) noexcept;

// "Certified", or e.g. `Blocked { reason: "..." }` / `CertifiedWithWarning { warnings: ["a", "b"] }`
// with every payload text in quoted form.
[[nodiscard]] std::string decision_text(const Decision& decision);

}  // namespace tolsa
