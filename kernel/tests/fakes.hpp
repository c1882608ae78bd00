/*
 * Test doubles that answer from plain public settings and write what happens to them into a shared
 * log. The adapter owns the log, and the channels it makes and the action keep a pointer to it, so
 * the adapter must outlive them. Settings are filled in before the kernel runs; afterwards a test
 * reads the log and the mutable observation fields. The overloads at the top let GoogleTest print
 * decisions and zones.
 */
#pragma once

// Configurable adapter, channels and action that record every call the kernel makes to them.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "contracts.hpp"
#include "decision.hpp"
#include "kernel_error.hpp"
#include "records.hpp"
#include "utc_time.hpp"

namespace tolsa {

// Readable GoogleTest output for decisions, without relying on the production rendering.
inline void PrintTo(const Decision& decision, std::ostream* os) {
    // `std::visit` needs an overload for each alternative, so a new kind of decision fails to
    // compile until it is printed here.
    struct Printer {
        std::ostream* os;
        void operator()(const Certified&) const { *os << "Certified"; }
        void operator()(const CertifiedWithWarning& d) const {
            *os << "CertifiedWithWarning[";
            // The angle brackets keep empty warnings visible: "A" and "" print as
            // CertifiedWithWarning[ <A> <> ].
            for (const auto& w : d.warnings) *os << " <" << w << ">";
            *os << " ]";
        }
        void operator()(const EscalateToHuman& d) const { *os << "EscalateToHuman <" << d.reason << ">"; }
        void operator()(const Blocked& d) const { *os << "Blocked <" << d.reason << ">"; }
    };
    std::visit(Printer{os}, decision);
}

inline void PrintTo(Zone zone, std::ostream* os) {
    // Indexed by the enumerator's value, so the order here must match Safe, Caution, Danger
    // counted from 0.
    constexpr const char* names[] = {"Safe", "Caution", "Danger"};
    *os << names[static_cast<int>(zone)];
}

namespace fakes {

// Shared by an adapter, its channels and an action, so one list shows the order of all calls.
struct CallLog {
    std::vector<std::string> calls;
    // For comparing identity, for example with `proposed_data`. The buffers may be gone by the
    // time a test looks, so do not dereference these.
    std::vector<const double*> channel_views;  // the state each evaluate received, by address
    // Raised by a channel's constructor and lowered by its destructor; back at zero, no channel
    // has leaked.
    int live_channels = 0;

    void add(std::string entry) { calls.push_back(std::move(entry)); }
    [[nodiscard]] std::size_t count(std::string_view entry) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c == entry ? 1 : 0;
        return n;
    }
};

// A type of its own, so a test can tell a planned throw from some other runtime error.
struct ThrownByFake : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ChannelSpec {
    std::string name;
    // Either a margin or the error to report; a spec with just a name answers 1.0.
    std::expected<double, KernelError> result = 1.0;
    bool throws = false;
};

class FakeChannel final : public ConstraintChannel {
public:
    // Copying is deleted below, so a channel is counted once and logs one release. The destructor
    // writes to the log, which must therefore still exist then.
    FakeChannel(ChannelSpec spec, CallLog& log) : spec_(std::move(spec)), log_(&log) { ++log_->live_channels; }
    FakeChannel(const FakeChannel&) = delete;
    FakeChannel& operator=(const FakeChannel&) = delete;
    ~FakeChannel() override {
        --log_->live_channels;
        log_->add("release:" + spec_.name);
    }

    [[nodiscard]] std::string_view name() const override {
        log_->add("name:" + spec_.name);
        return spec_.name;
    }
    [[nodiscard]] std::expected<double, KernelError> evaluate(std::span<const double> state) const override {
        // Logged before the throw, so a failing call still shows up in the order of calls. When
        // `throws` is set, `result` is ignored.
        log_->add("evaluate:" + spec_.name);
        log_->channel_views.push_back(state.data());
        if (spec_.throws) throw ThrownByFake("channel " + spec_.name);
        return spec_.result;
    }
    [[nodiscard]] std::vector<std::string> dimension_names() const override {
        log_->add("dimension_names:" + spec_.name);
        return {};
    }

private:
    ChannelSpec spec_;
    CallLog* log_;
};

class FakeAdapter final : public DomainAdapter {
public:
    // Configuration: what each operation answers.
    std::vector<ChannelSpec> channels;
    std::expected<StateVector, KernelError> proposed = StateVector{0.25, 0.5, 0.75};
    std::expected<StateVector, KernelError> current = StateVector{0.0, 0.0, 0.0};
    bool regime_change = false;
    std::optional<KernelError> regime_error;  // reported by detect_regime_change when set
    std::optional<KernelError> channels_error;  // what constraint_channels reports instead of a list
    std::optional<nlohmann::json> context;
    bool defer_context = false;  // report `context` as a deferred value that echoes the margins
    std::string throw_in;  // name of the operation that throws ThrownByFake instead of answering
    bool lend = false;  // lend channels made once from `channels` instead of making new lists
    bool reads_baseline = true;  // what regime_check_reads_baseline answers

    // Observations.
    mutable CallLog log;
    mutable const double* proposed_data = nullptr;  // buffer handed out by map_action_to_state
    mutable const double* regime_proposed_view = nullptr;
    mutable StateVector regime_current;
    mutable StateVector regime_proposed;
    mutable std::optional<Margins> context_margins;
    mutable std::optional<UtcTime> mapped_at;  // clock reading inside map_action_to_state

    [[nodiscard]] std::string_view domain_name() const override {
        record("domain_name");
        return "fake";
    }
    // `record` comes first, so a throw requested through `throw_in` wins over `channels_error`.
    // Each successful call makes new channels, which the caller owns.
    [[nodiscard]] std::expected<ChannelList, KernelError> constraint_channels() const override {
        record("constraint_channels");
        if (channels_error) return std::unexpected(*channels_error);
        ChannelList list;
        for (const auto& spec : channels) list.push_back(std::make_unique<FakeChannel>(spec, log));
        return list;
    }
    [[nodiscard]] bool regime_check_reads_baseline() const noexcept override { return reads_baseline; }
    // Skips `record`, so `throw_in` has no effect here; an exception leaving a noexcept function
    // would end the program.
    [[nodiscard]] std::optional<std::span<const ConstraintChannel* const>> lent_channels()
        const noexcept override {
        if (!lend) return std::nullopt;
        // Built on the first lending call and then reused, so later edits to `channels` go
        // unnoticed once the list has entries. With no channels configured the result is an empty
        // span, which is not the same as the `std::nullopt` of an adapter that does not lend.
        if (lent_owned_.empty()) {
            for (const auto& spec : channels) {
                lent_owned_.push_back(std::make_unique<FakeChannel>(spec, log));
                lent_view_.push_back(lent_owned_.back().get());
            }
        }
        return std::span<const ConstraintChannel* const>(lent_view_);
    }
    [[nodiscard]] std::expected<StateVector, KernelError> map_action_to_state(const Action&) const override {
        record("map_action_to_state");
        // Taken before the error check, so a failed mapping has a time as well.
        mapped_at = UtcTime::now();
        if (!proposed) return std::unexpected(proposed.error());
        StateVector state = *proposed;
        // The address matches what the caller receives as long as `state` is moved into the
        // result; returning a copy would give the caller another buffer.
        proposed_data = state.data();
        return state;
    }
    [[nodiscard]] std::expected<StateVector, KernelError> current_state() const override {
        record("current_state");
        return current;
    }
    [[nodiscard]] std::expected<bool, KernelError> detect_regime_change(
        std::span<const double> current_view, std::span<const double> proposed_view) const override {
        record("detect_regime_change");
        // The contents are copied because the views may not outlive the call, while the pointer
        // stored below shows which buffer was passed. This happens before the error check, so it
        // is there for failed calls too.
        regime_current.assign(current_view.begin(), current_view.end());
        regime_proposed.assign(proposed_view.begin(), proposed_view.end());
        regime_proposed_view = proposed_view.data();
        if (regime_error) return std::unexpected(*regime_error);
        return regime_change;
    }
    [[nodiscard]] DomainContext domain_context(const Margins& margins) const override {
        record("domain_context");
        context_margins = margins;
        // Hands over a function and its inputs instead of a finished value. Read with the single
        // margin budget = 0.75, it yields [0.5, -2.0, "kept text", ["budget", 0.75]].
        if (defer_context) return DomainContext::deferred(&echo_margins, std::array{0.5, -2.0}, "kept text");
        return context;
    }

    // A deferred context's value: the numbers and text it was given, then every margin it is read
    // with.
    static nlohmann::json echo_margins(const ContextInputs& inputs, const Margins& margins) {
        nlohmann::json value = nlohmann::json::array();
        for (const double n : inputs.numbers) value.push_back(n);
        value.push_back(inputs.text);
        for (const auto& [name, margin] : margins) value.push_back({name, margin});
        return value;
    }

private:
    // Declared after the log, so the lent channels report their release while it still exists.
    mutable ChannelList lent_owned_;
    // Non-owning pointers to the channels in `lent_owned_`, in the same order. They stay valid
    // when that list grows, since the channels themselves do not move.
    mutable std::vector<const ConstraintChannel*> lent_view_;

    // Adds the entry before throwing, so the log ends with the operation that failed.
    void record(std::string_view operation) const {
        log.add(std::string(operation));
        if (operation == throw_in) throw ThrownByFake(std::string(operation));
    }
};

class FakeAction final : public Action {
public:
    explicit FakeAction(CallLog& log, std::string action_id = "act-1", std::string agent_id = "agent-1")
        : log_(&log), action_id_(std::move(action_id)), agent_id_(std::move(agent_id)) {}

    // The view points into this object's own string, so it must not be used after the action is
    // destroyed.
    [[nodiscard]] std::string_view action_id() const override {
        log_->add("action_id");
        return action_id_;
    }
    [[nodiscard]] std::string_view agent_id() const override {
        log_->add("agent_id");
        return agent_id_;
    }
    [[nodiscard]] UtcTime proposed_at() const override {
        log_->add("proposed_at");
        return {};
    }
    [[nodiscard]] std::span<const StateDelta> state_deltas() const override {
        log_->add("state_deltas");
        return {};
    }
    [[nodiscard]] std::optional<bool> optional_flag() const override {
        log_->add("optional_flag");
        return std::nullopt;
    }

private:
    CallLog* log_;
    std::string action_id_;
    std::string agent_id_;
};

}  // namespace fakes
}  // namespace tolsa
