#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel_error.hpp"
#include "records.hpp"
#include "utc_time.hpp"

namespace tolsa {

// The proposed action, as the kernel reads it.
class Action {
public:
    virtual ~Action() = default;
    [[nodiscard]] virtual std::string_view action_id() const = 0;
    [[nodiscard]] virtual std::string_view agent_id() const = 0;
    [[nodiscard]] virtual UtcTime proposed_at() const = 0;
    [[nodiscard]] virtual std::span<const StateDelta> state_deltas() const = 0;
    [[nodiscard]] virtual std::optional<bool> optional_flag() const = 0;
};

// Rates a state vector with a margin in [0, 1]: 1.0 no pressure, 0.0 at or past the limit.
class ConstraintChannel {
public:
    virtual ~ConstraintChannel() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual std::expected<double, KernelError> evaluate(
        std::span<const double> state) const = 0;
    [[nodiscard]] virtual std::vector<std::string> dimension_names() const = 0;
};

using ChannelList = std::vector<std::unique_ptr<ConstraintChannel>>;

// A JSON value that an adapter reports about the domain; objects keep their members in key
// byte order.
using DomainContext = std::optional<nlohmann::json>;

// Everything domain-specific reaches the kernel through this contract.
class DomainAdapter {
public:
    virtual ~DomainAdapter() = default;
    [[nodiscard]] virtual std::string_view domain_name() const = 0;
    // New channels for every call, owned by the caller; order is evaluation order. An adapter
    // that cannot tell what its constraints are reports an error: certifying without them would
    // look safer than it is.
    [[nodiscard]] virtual std::expected<ChannelList, KernelError> constraint_channels() const = 0;
    [[nodiscard]] virtual std::expected<StateVector, KernelError> map_action_to_state(
        const Action& action) const = 0;
    [[nodiscard]] virtual std::expected<StateVector, KernelError> current_state() const = 0;
    [[nodiscard]] virtual bool detect_regime_change(std::span<const double> current,
                                                    std::span<const double> proposed) const = 0;
    [[nodiscard]] virtual DomainContext domain_context(const Margins& margins) const = 0;
};

}  // namespace tolsa
