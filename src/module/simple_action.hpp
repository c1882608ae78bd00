#pragma once

// The SimpleAction class: a proposed action as Python code describes it (identifiers and state
// deltas, the fields a tolsa::ProposedAction is built from). Converter<SimpleActionValue>
// copies the value out of an instance and makes new instances from a value.

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts.hpp"

#include "instance.hpp"
#include "records.hpp"

namespace tolsa::py {

struct SimpleActionValue {
    std::string action_id;
    std::string agent_id;
    std::vector<tolsa::StateDelta> state_deltas;
};

struct SimpleActionClass {
    using Value = SimpleActionValue;
    static constexpr const char* name = "SimpleAction";
    static PyTypeObject* type();
};

template <>
struct Converter<SimpleActionValue> : ClassValue<SimpleActionClass> {};

// A SimpleAction's value read in place through the kernel's Action contract, stamped with the
// time of its making. Use it only where no Python code can run while the kernel reads it.
class SimpleActionView final : public tolsa::Action {
public:
    explicit SimpleActionView(const SimpleActionValue& value) noexcept
        : value_(value), proposed_at_(tolsa::UtcTime::now()) {}

    [[nodiscard]] std::string_view action_id() const override { return value_.action_id; }
    [[nodiscard]] std::string_view agent_id() const override { return value_.agent_id; }
    [[nodiscard]] tolsa::UtcTime proposed_at() const override { return proposed_at_; }
    [[nodiscard]] std::span<const tolsa::StateDelta> state_deltas() const override {
        return value_.state_deltas;
    }
    [[nodiscard]] std::optional<bool> optional_flag() const override { return std::nullopt; }

private:
    const SimpleActionValue& value_;
    tolsa::UtcTime proposed_at_;
};

}  // namespace tolsa::py
