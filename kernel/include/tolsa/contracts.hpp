#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
    // The view stays valid as long as the channel does.
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual std::expected<double, KernelError> evaluate(
        std::span<const double> state) const = 0;
    [[nodiscard]] virtual std::vector<std::string> dimension_names() const = 0;
};

using ChannelList = std::vector<std::unique_ptr<ConstraintChannel>>;

// A number in a domain context: JSON has no NaN or infinity, so such values are written as null.
[[nodiscard]] inline nlohmann::json context_number(double value) {
    return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// The margins as a context object: each channel name to its margin, in the map's order.
[[nodiscard]] inline nlohmann::json context_margins(const Margins& margins) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, margin] : margins) {
        object[name] = context_number(margin);
    }
    return object;
}

// What a deferred context is built from besides the margins: the numbers and the text the
// adapter kept when it reported the context.
struct ContextInputs {
    std::span<const double> numbers;
    std::string_view text;
};

// What an adapter reports about the domain: nothing, or a JSON value whose objects keep their
// members in key byte order. The value is either given whole or deferred: a builder function and
// up to four numbers and one text the adapter kept, from which the value is built, with the
// margins the context was reported for, only when someone reads it. A certificate keeps those
// very margins, so both forms stand for the same value, and a deferred one costs nothing while
// nobody looks.
class DomainContext {
public:
    using Builder = nlohmann::json (*)(const ContextInputs& inputs, const Margins& margins);
    static constexpr std::size_t max_numbers = 4;

    DomainContext() noexcept = default;
    DomainContext(std::nullopt_t) noexcept {}
    DomainContext(nlohmann::json value) noexcept : value_(std::move(value)) {}
    DomainContext(std::optional<nlohmann::json> value) noexcept : value_(std::move(value)) {}

    template <std::size_t N>
        requires(N <= max_numbers)
    [[nodiscard]] static DomainContext deferred(Builder builder, const std::array<double, N>& numbers,
                                                std::string text = {}) noexcept {
        DomainContext context;
        context.builder_ = builder;
        std::copy(numbers.begin(), numbers.end(), context.numbers_.begin());
        context.count_ = static_cast<std::uint8_t>(N);
        context.text_ = std::move(text);
        return context;
    }

    [[nodiscard]] bool has_value() const noexcept { return builder_ != nullptr || value_.has_value(); }

    // The value, given `margins`, the map the context was reported for.
    [[nodiscard]] std::optional<nlohmann::json> value_for(const Margins& margins) const {
        if (builder_ != nullptr) {
            return builder_(ContextInputs{std::span<const double>(numbers_.data(), count_), text_}, margins);
        }
        return value_;
    }

private:
    std::optional<nlohmann::json> value_;
    Builder builder_ = nullptr;
    std::array<double, max_numbers> numbers_{};
    std::uint8_t count_ = 0;
    std::string text_;
};

// Everything domain-specific reaches the kernel through this contract.
class DomainAdapter {
public:
    virtual ~DomainAdapter() = default;
    [[nodiscard]] virtual std::string_view domain_name() const = 0;
    // New channels for every call, owned by the caller; order is evaluation order. An adapter
    // that cannot tell what its constraints are reports an error: certifying without them would
    // look safer than it is.
    [[nodiscard]] virtual std::expected<ChannelList, KernelError> constraint_channels() const = 0;
    // Channels that hold no state and never change may be lent instead of made anew: when an
    // adapter lends them, certification evaluates those, in that order, and does not call
    // constraint_channels(). They must be the very channels constraint_channels() would make.
    // By default nothing is lent.
    [[nodiscard]] virtual std::optional<std::span<const ConstraintChannel* const>> lent_channels()
        const noexcept {
        return std::nullopt;
    }
    [[nodiscard]] virtual std::expected<StateVector, KernelError> map_action_to_state(
        const Action& action) const = 0;
    [[nodiscard]] virtual std::expected<StateVector, KernelError> current_state() const = 0;
    // An adapter that cannot tell whether the regime changed reports an error: a regime change
    // is the escalation that overrides every margin, so guessing "no" would look safer than it is.
    [[nodiscard]] virtual std::expected<bool, KernelError> detect_regime_change(
        std::span<const double> current, std::span<const double> proposed) const = 0;
    // Whether detect_regime_change reads `current`. An adapter that judges the proposed state
    // against its own record may answer no: certification then passes an empty baseline and
    // does not call current_state(). By default the baseline is read.
    [[nodiscard]] virtual bool regime_check_reads_baseline() const noexcept { return true; }
    [[nodiscard]] virtual DomainContext domain_context(const Margins& margins) const = 0;
};

}  // namespace tolsa
